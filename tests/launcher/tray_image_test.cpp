// The tray image: its measures at each size and the colour of every shape at chosen pixels, for
// both drawings of the mark (this system's and the program's own rasterizer, which Windows uses),
// and the two drawings against each other.
#include "launcher/tray_image.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <cairo.h>
#include <unistd.h>
#endif

#include <cmath>
#include <filesystem>
#include <string>

namespace tollvane::launcher {
namespace {

struct GeometryCase {
    int size;
    int corner_radius, shackle_width, keyhole_radius, slot_width;
};

TEST(TrayGeometry, WidthsAndRadiiKeepTheirMinimumOnSmallIcons) {
    const GeometryCase cases[] = {
        {16, 2, 2, 1, 1}, {24, 2, 2, 1, 1}, {32, 2, 2, 1, 1},
        {48, 2, 2, 1, 1}, {64, 2, 3, 2, 2}, {128, 5, 6, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        const TrayGeometry g = tray_geometry(c.size);
        EXPECT_DOUBLE_EQ(g.scale, c.size / 36.0);
        EXPECT_EQ(g.corner_radius, c.corner_radius);
        EXPECT_EQ(g.shackle_width, c.shackle_width);
        EXPECT_EQ(g.keyhole_radius, c.keyhole_radius);
        EXPECT_EQ(g.slot_width, c.slot_width);
    }
}

// Which reference colour a drawn pixel is: transparent when mostly see-through, else the nearest
// of the three paints (edges are smoothed, so exact equality only holds inside a shape).
enum class Paint { Transparent, Green, DarkGreen, White };

const char* name(Paint p) {
    switch (p) {
        case Paint::Transparent:
            return "transparent";
        case Paint::Green:
            return "green";
        case Paint::DarkGreen:
            return "dark green";
        case Paint::White:
            return "white";
    }
    return "?";
}

Paint classify(Rgba px) {
    if (px.a < 128) return Paint::Transparent;
    auto distance = [&](Rgba c) {
        return std::abs(px.r - c.r) + std::abs(px.g - c.g) + std::abs(px.b - c.b);
    };
    Paint best = Paint::Green;
    int best_distance = distance(GREEN);
    if (distance(DARK_GREEN) < best_distance)
        best = Paint::DarkGreen, best_distance = distance(DARK_GREEN);
    if (distance(WHITE) < best_distance) best = Paint::White;
    return best;
}

// A point on the 36 x 36 design grid and the paint expected in the pixel that holds it.
struct Probe {
    const char* what;
    double gx, gy;
    Paint paint;
    int min_size;  // smaller images blur this shape into its neighbours
};

const Probe PROBES[] = {
    {"shield, above the shackle", 18, 6, Paint::Green, 16},
    {"shield, left wing", 8, 12, Paint::Green, 16},
    {"shield, low on the point", 18, 30, Paint::Green, 16},
    {"outside the shield, left of its top slope", 5, 5, Paint::Transparent, 16},
    {"outside the shield, right of its top slope", 31, 5, Paint::Transparent, 16},
    {"outside the shield, beside its point", 6, 30, Paint::Transparent, 16},
    {"lock body, right of the keyhole", 21.5, 18.5, Paint::White, 32},
    {"lock body, lower left", 14.5, 23, Paint::White, 32},
    {"shackle, top of the arc", 18, 12, Paint::White, 32},
    {"shackle, left leg", 15.5, 16, Paint::White, 32},
    {"shackle, right leg", 20.5, 16, Paint::White, 32},
    {"inside the shackle, shield shows through", 18, 15.5, Paint::Green, 64},
    {"keyhole centre", 18, 20, Paint::DarkGreen, 64},
    {"keyhole slot", 18, 21.5, Paint::DarkGreen, 64},
};

struct Drawer {
    const char* name;
    TrayImage (*draw)(int);
};

const Drawer DRAWERS[] = {{"make_tray_image", make_tray_image}, {"draw_tray_mark", draw_tray_mark}};

TEST(TrayImage, EachShapeHasItsPaintWhereItIsDrawn) {
    for (const Drawer& d : DRAWERS) {
        for (int size : {16, 20, 24, 32, 48, 64, 128}) {
            SCOPED_TRACE(d.name);
            const TrayImage image = d.draw(size);
            ASSERT_EQ(image.size(), size);
            const double s = size / 36.0;
            for (const Probe& p : PROBES) {
                if (size < p.min_size) continue;
                const int x = static_cast<int>(std::floor(p.gx * s));
                const int y = static_cast<int>(std::floor(p.gy * s));
                SCOPED_TRACE(std::string(p.what) + " at size " + std::to_string(size) +
                             ", pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
                EXPECT_STREQ(name(classify(image.pixel(x, y))), name(p.paint));
            }
        }
    }
}

TEST(TrayImage, SixtyFourPixelIconMatchesItsReferencePixels) {
    for (const Drawer& d : DRAWERS) {
        SCOPED_TRACE(d.name);
        const TrayImage image = d.draw(64);
        ASSERT_EQ(image.size(), 64);
        for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}}) {
            EXPECT_EQ(image.pixel(x, y), BACKGROUND) << x << "," << y;
        }
        EXPECT_EQ(image.pixel(32, 35), DARK_GREEN);  // keyhole centre
        EXPECT_EQ(image.pixel(32, 10), GREEN);       // inside the shield, above the shackle
        EXPECT_EQ(image.pixel(37, 32), WHITE);       // lock body, right of the keyhole
        EXPECT_EQ(image.pixel(32, 21), WHITE);       // top of the shackle (y 21.33, 3 px wide)
        EXPECT_EQ(image.pixel(32, 38),
                  DARK_GREEN);  // keyhole slot: 2 px wide at x 32, y 36.3 to 39.8
        // The shield's top corner lies at (32, 3.56): the row above it is empty, the tip is not.
        EXPECT_EQ(image.pixel(32, 2).a, 0);
        EXPECT_GT(image.pixel(32, 4).a, 0);
        // The body spans x 23.1 to 40.9: just outside it, on the body's middle row, is shield
        // green.
        EXPECT_EQ(image.pixel(21, 36), GREEN);
        EXPECT_EQ(image.pixel(42, 36), GREEN);
    }
}

// The two drawings differ only where a pixel is cut by an edge, and there by little: a Windows
// icon looks like the Linux one.
TEST(TrayImage, OwnRasterizerMatchesTheSystemDrawing) {
    for (int size : {16, 32, 64, 128}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const TrayImage a = make_tray_image(size), b = draw_tray_mark(size);
        int worst = 0;
        long total = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const Rgba p = a.pixel(x, y), q = b.pixel(x, y);
                // Colour counts by how much of it shows.
                const int d = std::max({std::abs(p.a - q.a), std::abs(p.r * p.a - q.r * q.a) / 255,
                                        std::abs(p.g * p.a - q.g * q.a) / 255,
                                        std::abs(p.b * p.a - q.b * q.a) / 255});
                worst = std::max(worst, d);
                total += d;
            }
        }
        EXPECT_LE(worst, 40) << "largest difference of one channel";
        EXPECT_LE(static_cast<double>(total) / (size * size), 1.5) << "mean difference per pixel";
    }
}

#ifndef _WIN32
TEST(TrayImage, PngFileHoldsTheSamePixels) {
    const TrayImage image = make_tray_image(64);
    const auto file = std::filesystem::temp_directory_path() /
                      ("tray_image_test_" + std::to_string(::getpid()) + ".png");
    image.write_png(file.string());
    cairo_surface_t* back = cairo_image_surface_create_from_png(file.c_str());
    ASSERT_EQ(cairo_surface_status(back), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(back), 64);
    EXPECT_EQ(cairo_image_surface_get_height(back), 64);
    const unsigned char* data = cairo_image_surface_get_data(back);
    const int stride = cairo_image_surface_get_stride(back);
    const auto word = *reinterpret_cast<const std::uint32_t*>(data + 35 * stride + 32 * 4);
    EXPECT_EQ(word, 0xff059669u);  // opaque dark green at the keyhole centre
    EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(data), 0u);
    cairo_surface_destroy(back);
    std::filesystem::remove(file);
}

TEST(TrayImage, UnwritablePathIsReportedAsAnError) {
    const TrayImage image = make_tray_image(16);
    EXPECT_THROW(image.write_png("/nonexistent-folder/for/tray.png"), std::runtime_error);
}
#endif

}  // namespace
}  // namespace tollvane::launcher
