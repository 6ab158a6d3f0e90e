/*
 * Tests sample points against shapes given as predicates over pixel coordinates; fill() turns the
 * share of hits into coverage and blends the colour into a canvas of premultiplied doubles.
 * draw_tray_mark() fills the shapes from back to front, so the order of its calls is the stacking
 * order, and then converts the canvas to straight 8-bit RGBA. The whole-pixel measures come from
 * tray_geometry(), which the Cairo drawing uses too.
 */
#include "launcher/tray_image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace tollvane::launcher {
namespace {

constexpr int SAMPLES = 8;  // per pixel side

// A pixel being painted, premultiplied, as fractions.
struct Paint {
    double r = 0, g = 0, b = 0, a = 0;
};

using Inside = std::function<bool(double x, double y)>;

// Paints `colour` over `canvas` wherever `inside` holds, weighted by each pixel's covered share.
void fill(std::vector<Paint>& canvas, int size, Rgba colour, const Inside& inside) {
    const double a = colour.a / 255.0;
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            int hits = 0;
            for (int sy = 0; sy < SAMPLES; ++sy) {
                for (int sx = 0; sx < SAMPLES; ++sx) {
                    // Samples sit at the centres of the sub-cells, at offsets 0.0625 to 0.9375, so
                    // none lies on a pixel's edge.
                    if (inside(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)) ++hits;
                }
            }
            if (!hits) continue;
            // With an opaque colour, 16 hits of 64 give a cover of 0.25: the pixel keeps three
            // quarters of what it had.
            const double cover = a * hits / (SAMPLES * SAMPLES);
            Paint& p = canvas[static_cast<std::size_t>(py * size + px)];
            p.r = colour.r / 255.0 * cover + p.r * (1 - cover);
            p.g = colour.g / 255.0 * cover + p.g * (1 - cover);
            p.b = colour.b / 255.0 * cover + p.b * (1 - cover);
            p.a = cover + p.a * (1 - cover);
        }
    }
}

// Even-odd rule over the polygon's edges.
bool in_polygon(const std::vector<std::array<double, 2>>& corners, double x, double y) {
    bool in = false;
    for (std::size_t i = 0, j = corners.size() - 1; i < corners.size(); j = i++) {
        const auto& a = corners[i];
        const auto& b = corners[j];
        // A horizontal edge fails the first test, so the division never sees a zero height. At
        // size 36 the point (18, 10) flips once, for the right side at x = 32, and is inside.
        if ((a[1] > y) != (b[1] > y) && x < (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]) + a[0])
            in = !in;
    }
    return in;
}

// The stroke of a line of width `w` with butt ends: the rectangle along it.
bool in_line(double x0, double y0, double x1, double y1, double w, double x, double y) {
    const double dx = x1 - x0, dy = y1 - y0;
    const double len = std::hypot(dx, dy);
    if (len == 0) return false;
    // Projection and cross product, each divided by the length, give distances in pixels; the
    // return above keeps a zero length out of the division.
    const double along = ((x - x0) * dx + (y - y0) * dy) / len;
    const double across = std::abs((x - x0) * dy - (y - y0) * dx) / len;
    return along >= 0 && along <= len && across <= w / 2;
}

std::uint8_t channel(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255), 0L, 255L));
}

}  // namespace

TrayGeometry tray_geometry(int size) {
    const double s = size / 36.0;
    // At 64 px the scale is about 1.78 and the measures are 2, 3, 2 and 2; at 16 px the lower
    // limits give 2, 2, 1 and 1.
    return TrayGeometry{
        .scale = s,
        .corner_radius = std::max(2, static_cast<int>(std::floor(1.5 * s))),
        .shackle_width = std::max(2, static_cast<int>(std::floor(1.8 * s))),
        .keyhole_radius = std::max(1, static_cast<int>(std::floor(1.3 * s))),
        .slot_width = std::max(1, static_cast<int>(std::floor(1.2 * s))),
    };
}

TrayImage::TrayImage(int size)
    : size_(size), pixels_(static_cast<std::size_t>(size) * static_cast<std::size_t>(size)) {}

TrayImage draw_tray_mark(int size) {
    const TrayGeometry g = tray_geometry(size);
    const double s = g.scale;
    std::vector<Paint> canvas(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));

    // 1. The shield.
    std::vector<std::array<double, 2>> shield = {{18, 2},  {32, 9},   {32, 18.5},
                                                 {18, 36}, {4, 18.5}, {4, 9}};
    for (auto& p : shield) p = {p[0] * s, p[1] * s};
    fill(canvas, size, GREEN, [&](double x, double y) { return in_polygon(shield, x, y); });

    // 2. The lock body, its corners rounded (the radius never more than half a side).
    const double x0 = 13 * s, y0 = 17 * s, x1 = 23 * s, y1 = 24 * s;
    // At 16 px half the body's height is about 1.56, so r drops from 2 to that; a larger r would
    // cross the bounds passed to std::clamp below.
    const double r = std::min({static_cast<double>(g.corner_radius), (x1 - x0) / 2, (y1 - y0) / 2});
    fill(canvas, size, WHITE, [&](double x, double y) {
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        // The nearest point of the body shrunk by r: only in the corner squares can the distance
        // exceed r.
        const double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
        return std::hypot(x - cx, y - cy) <= r;
    });

    // 3. The shackle: the upper half of the circle inscribed in (15.5, 12)-(20.5, 17), stroked,
    // its ends cut square at the horizontal diameter.
    const double ax = 18 * s, ay = 14.5 * s, ar = 2.5 * s, lw = g.shackle_width;
    fill(canvas, size, WHITE, [&](double x, double y) {
        return y <= ay && std::abs(std::hypot(x - ax, y - ay) - ar) <= lw / 2;
    });

    // 4, 5. The shackle legs.
    fill(canvas, size, WHITE, [&](double x, double y) {
        // Both legs share one fill, and start where the arc ends, at y = 14.5.
        return in_line(15.5 * s, 14.5 * s, 15.5 * s, 17 * s, lw, x, y) ||
               in_line(20.5 * s, 14.5 * s, 20.5 * s, 17 * s, lw, x, y);
    });

    // 6. The keyhole.
    fill(canvas, size, DARK_GREEN, [&](double x, double y) {
        return std::hypot(x - 18 * s, y - 20 * s) <= g.keyhole_radius;
    });

    // 7. The keyhole slot.
    fill(canvas, size, DARK_GREEN, [&](double x, double y) {
        return in_line(18 * s, 20.4 * s, 18 * s, 22.4 * s, g.slot_width, x, y);
    });

    TrayImage image(size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const Paint& p = canvas[static_cast<std::size_t>(y * size + x)];
            const std::uint8_t a = channel(p.a);
            // Skipping empty pixels leaves them transparent and keeps a zero alpha out of the
            // divisions that undo the premultiplying.
            if (a == 0) continue;
            image.set_pixel(x, y,
                            Rgba{channel(p.r / p.a), channel(p.g / p.a), channel(p.b / p.a), a});
        }
    }
    return image;
}

}  // namespace tollvane::launcher
