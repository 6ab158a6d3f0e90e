// Build-time tool of the Linux package: renders the tray's mark as the application icon, one PNG
// per size, from the same drawing code as the tray image, so that the menu, the launcher of the
// desktop and the tray show one mark.
//   render_icons OUTPUT_FOLDER SIZE [SIZE ...]
// writes OUTPUT_FOLDER/hicolor/SIZExSIZE/apps/tollvane.png for each size.
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/tray_image.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: render_icons OUTPUT_FOLDER SIZE [SIZE ...]\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    try {
        for (int i = 2; i < argc; ++i) {
            const std::string_view text = argv[i];
            int size = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
            if (ec != std::errc{} || end != text.data() + text.size() || size < 1 || size > 4096) {
                std::fprintf(stderr, "render_icons: not a size: %s\n", argv[i]);
                return 2;
            }
            const std::string box = std::to_string(size) + "x" + std::to_string(size);
            const auto folder = out / "hicolor" / box / "apps";
            std::filesystem::create_directories(folder);
            tollvane::launcher::make_tray_image(size).write_png((folder / "tollvane.png").string());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render_icons: %s\n", e.what());
        return 1;
    }
    return 0;
}
