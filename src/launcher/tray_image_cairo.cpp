// The tray image drawn with Cairo (Linux).
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "launcher/tray_image.hpp"

namespace tollvane::launcher {
namespace {

void set_colour(cairo_t* cr, Rgba c) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// Cairo's drawing calls return no error; the object keeps a status instead, which this turns into
// an exception.
void check(cairo_status_t status, const char* what) {
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("tray image: ") + what + ": " +
                                 cairo_status_to_string(status));
    }
}

// A rectangle from (x0, y0) to (x1, y1) with circular corners of radius r, as a closed path.
void rounded_rectangle(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
    // A radius above half a side would make opposite corners overlap.
    r = std::min({r, (x1 - x0) / 2, (y1 - y0) / 2});
    cairo_new_sub_path(cr);
    // Each arc after the first is joined to the one before by a straight line, which draws the
    // sides; the order runs clockwise from the top right.
    cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Strokes with the colour and cap style already set on the context; the stroke also clears the
// path, so nothing carries over to the next shape.
void line(cairo_t* cr, double x0, double y0, double x1, double y1, double width) {
    cairo_set_line_width(cr, width);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// On failure Cairo returns an error surface rather than null, so the status must be checked; the
// owner still releases it when the check throws.
Surface new_surface(int size) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    check(cairo_surface_status(surface.get()), "cannot create the image");
    return surface;
}

}  // namespace

void TrayImage::write_png(const std::string& path) const {
    Surface surface = new_surface(size_);
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    // Rows may be padded, so they are stepped by the stride and not by four bytes times the width.
    const int stride = cairo_image_surface_get_stride(surface.get());
    // ARGB32 is one native-endian 32-bit word per pixel with premultiplied colour.
    for (int y = 0; y < size_; ++y) {
        for (int x = 0; x < size_; ++x) {
            const Rgba c = pixel(x, y);
            // Adding 127 rounds to the nearest value: 200 at alpha 128 becomes 25727 / 255 = 100.
            auto pre = [a = c.a](std::uint32_t v) { return (v * a + 127) / 255; };
            *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) =
                (std::uint32_t{c.a} << 24) | (pre(c.r) << 16) | (pre(c.g) << 8) | pre(c.b);
        }
    }
    // Cairo must be told that the pixels were written directly, before it uses the surface again.
    cairo_surface_mark_dirty(surface.get());
    check(cairo_surface_write_to_png(surface.get(), path.c_str()), "cannot write the PNG file");
}

// Draws back to front on a temporary surface, then copies the result out as straight RGBA; the
// surface and the context are released on return and when a check throws.
TrayImage make_tray_image(int size) {
    Surface surface = new_surface(size);  // a new ARGB32 surface starts fully transparent
    const TrayGeometry g = tray_geometry(size);
    const double s = g.scale;
    cairo_t* cr = cairo_create(surface.get());
    // Declared after the surface, so the context is destroyed first, whichever way the function
    // ends.
    struct Destroy {
        cairo_t* cr;
        ~Destroy() { cairo_destroy(cr); }
    } destroy{cr};
    check(cairo_status(cr), "cannot draw");
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);

    // 1. The shield.
    static constexpr double shield[][2] = {{18, 2},  {32, 9},   {32, 18.5},
                                           {18, 36}, {4, 18.5}, {4, 9}};
    cairo_move_to(cr, shield[0][0] * s, shield[0][1] * s);
    // The first pass adds a line of no length to the starting corner, which does not change the
    // filled area.
    for (const auto& p : shield) cairo_line_to(cr, p[0] * s, p[1] * s);
    cairo_close_path(cr);
    set_colour(cr, GREEN);
    cairo_fill(cr);

    // 2. The lock body.
    set_colour(cr, WHITE);
    rounded_rectangle(cr, 13 * s, 17 * s, 23 * s, 24 * s, g.corner_radius);
    cairo_fill(cr);

    // 3. The shackle: the upper half of the circle inscribed in (15.5, 12)-(20.5, 17). With y
    // pointing down, increasing Cairo angles run clockwise, so pi to 2 pi passes over the top.
    cairo_set_line_width(cr, g.shackle_width);
    // With an empty path the arc begins at its own start, with no line leading to it from an
    // earlier point.
    cairo_new_path(cr);
    cairo_arc(cr, 18 * s, 14.5 * s, 2.5 * s, M_PI, 2 * M_PI);
    cairo_stroke(cr);

    // 4, 5. The shackle legs.
    line(cr, 15.5 * s, 14.5 * s, 15.5 * s, 17 * s, g.shackle_width);
    line(cr, 20.5 * s, 14.5 * s, 20.5 * s, 17 * s, g.shackle_width);

    // 6. The keyhole.
    set_colour(cr, DARK_GREEN);
    cairo_new_path(cr);
    cairo_arc(cr, 18 * s, 20 * s, g.keyhole_radius, 0, 2 * M_PI);
    cairo_fill(cr);

    // 7. The keyhole slot.
    line(cr, 18 * s, 20.4 * s, 18 * s, 22.4 * s, g.slot_width);

    // An error sticks to the context and later calls do nothing, so one check here covers all the
    // drawing above.
    check(cairo_status(cr), "drawing failed");
    // Pending drawing must reach the pixel memory before it is read directly.
    cairo_surface_flush(surface.get());

    TrayImage image(size);
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const auto word = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
            const std::uint8_t a = word >> 24;
            // A zero alpha would divide by zero below; the image already starts transparent.
            if (a == 0) continue;
            auto unmultiply = [a](std::uint32_t c) {
                // Half of alpha is added to round, and the cap keeps the result within a byte.
                // Stored 100 at alpha 128 gives 25564 / 128 = 199, so a faint pixel may come back
                // slightly off its original colour.
                return static_cast<std::uint8_t>(
                    std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
            };
            image.set_pixel(x, y,
                            Rgba{unmultiply((word >> 16) & 0xff), unmultiply((word >> 8) & 0xff),
                                 unmultiply(word & 0xff), a});
        }
    }
    return image;
}

}  // namespace tollvane::launcher
