// tollvane.ico, the Windows program's icon (Explorer, the Start menu, Apps & Features), is the
// drawn mark at the sizes Windows asks for. The file is checked in, since the Windows build cannot
// run a program of its own while it builds; this test makes it again from the rasterizer the
// Windows tray uses and compares. TOLLVANE_WRITE_ICON=1 writes it instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher/tray_image.hpp"

namespace tollvane::launcher {
namespace {

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// One 32-bit image of an icon file: its header, the rows bottom up (blue, green, red, alpha),
// and an empty mask (the alpha decides).
std::string icon_image(const TrayImage& image) {
    const int n = image.size();
    const int mask_row = ((n + 31) / 32) * 4;
    std::string out;
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(n));
    put32(out, static_cast<std::uint32_t>(2 * n));  // colour and mask
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(n * n * 4 + mask_row * n));
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (int y = n - 1; y >= 0; --y) {
        for (int x = 0; x < n; ++x) {
            const Rgba c = image.pixel(x, y);
            out += static_cast<char>(c.b);
            out += static_cast<char>(c.g);
            out += static_cast<char>(c.r);
            out += static_cast<char>(c.a);
        }
    }
    out.append(static_cast<std::size_t>(mask_row * n), '\0');
    return out;
}

std::string icon_file() {
    const int sizes[] = {16, 20, 24, 32, 40, 48, 64};
    const int count = static_cast<int>(std::size(sizes));
    std::string head, body;
    put16(head, 0);
    put16(head, 1);  // an icon
    put16(head, static_cast<unsigned>(count));
    std::uint32_t offset = 6 + 16 * count;
    for (int size : sizes) {
        const std::string image = icon_image(draw_tray_mark(size));
        head += static_cast<char>(size);
        head += static_cast<char>(size);
        head += '\0';  // no palette
        head += '\0';
        put16(head, 1);
        put16(head, 32);
        put32(head, static_cast<std::uint32_t>(image.size()));
        put32(head, offset);
        offset += static_cast<std::uint32_t>(image.size());
        body += image;
    }
    return head + body;
}

TEST(WindowsIcon, TheCheckedInIconIsTheDrawnMark) {
    const std::string path = std::string(TOLLVANE_SOURCE_DIR) + "/src/launcher/tollvane.ico";
    const std::string want = icon_file();
    if (const char* write = std::getenv("TOLLVANE_WRITE_ICON");
        write && std::string(write) == "1") {
        std::ofstream(path, std::ios::binary) << want;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string have{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(have == want) << path << " differs from the drawn mark: run this test with "
                              << "TOLLVANE_WRITE_ICON=1 and commit the file";
}

}  // namespace
}  // namespace tollvane::launcher
