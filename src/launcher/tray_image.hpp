// The tray image: the shield-and-lock mark of the dashboard's logo, drawn at any size on a
// transparent background. Linux draws it with Cairo (tray_image_cairo.cpp); Windows with the
// small rasterizer of tray_image.cpp, which needs no drawing library (tray_image_windows.cpp).
// The tray icon uses it at 64 px (Windows: at the system's small-icon size, which it is drawn
// for rather than scaled to).
//
// Thread rules: none; every call works on its own image. Ownership: a TrayImage owns its pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollvane::launcher {

/// One pixel, red-green-blue-alpha, straight (not premultiplied) alpha.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba GREEN{16, 185, 129, 255};
inline constexpr Rgba DARK_GREEN{5, 150, 105, 255};
inline constexpr Rgba WHITE{255, 255, 255, 255};
inline constexpr Rgba BACKGROUND{0, 0, 0, 0};

/// The pixel measures of the mark at one size. The shapes are laid out on a 36 x 36 grid scaled
/// by size / 36; these widths and radii are whole pixels with a floor so that small icons stay
/// legible.
struct TrayGeometry {
    double scale;        ///< pixels per grid unit
    int corner_radius;   ///< lock body corners
    int shackle_width;   ///< shackle arc and legs
    int keyhole_radius;  ///< keyhole circle
    int slot_width;      ///< keyhole slot
};

/// The measures for a `size` x `size` image. REQUIRES: size > 0.
TrayGeometry tray_geometry(int size);

/// A square image, rows top to bottom, each pixel straight RGBA.
class TrayImage {
  public:
    /// A `size` x `size` image, fully transparent. REQUIRES: size > 0.
    explicit TrayImage(int size);

    int size() const { return size_; }
    /// The pixel at column x, row y. REQUIRES: 0 <= x, y < size().
    Rgba pixel(int x, int y) const { return pixels_[static_cast<std::size_t>(y * size_ + x)]; }
    void set_pixel(int x, int y, Rgba c) { pixels_[static_cast<std::size_t>(y * size_ + x)] = c; }
    /// Writes the image as a PNG file (Cairo builds). Throws std::runtime_error when it cannot.
    void write_png(const std::string& path) const;

  private:
    int size_;
    std::vector<Rgba> pixels_;
};

/// Draws the mark at `size` x `size` pixels with this system's drawing facility. Throws
/// std::runtime_error when it cannot create or draw the image (the caller then runs without a
/// tray). REQUIRES: size > 0.
TrayImage make_tray_image(int size = 64);

/// Draws the mark with the program's own rasterizer: each pixel takes the share of its area
/// that every shape covers (8 x 8 samples), painted over the shapes before it, with butt ends on
/// the strokes, as Cairo draws them. Never throws. REQUIRES: size > 0.
TrayImage draw_tray_mark(int size = 64);

}  // namespace tollvane::launcher
