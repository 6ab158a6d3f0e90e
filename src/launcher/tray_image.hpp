// The tray image: the shield-and-lock mark of the dashboard's logo, drawn with Cairo at any size
// on a transparent background. The tray icon uses it at 64 px and hands it to the tray as a PNG.
//
// Thread rules: none; every call works on its own image. Ownership: a TrayImage owns its pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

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

/// A square image drawn by make_tray_image.
class TrayImage {
  public:
    explicit TrayImage(int size);
    TrayImage(TrayImage&&) noexcept = default;
    TrayImage& operator=(TrayImage&&) noexcept = default;

    int size() const { return size_; }
    /// The pixel at column x, row y. REQUIRES: 0 <= x, y < size().
    Rgba pixel(int x, int y) const;
    /// Writes the image as a PNG file. Throws std::runtime_error when it cannot.
    void write_png(const std::string& path) const;
    /// The underlying Cairo surface (ARGB32), owned by this image.
    cairo_surface_t* surface() const { return surface_.get(); }

  private:
    struct SurfaceDeleter {
        void operator()(cairo_surface_t* s) const;
    };
    int size_;
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface_;
};

/// Draws the mark at `size` x `size` pixels. Throws std::runtime_error when Cairo cannot create
/// or draw the image (the caller then runs without a tray). REQUIRES: size > 0.
TrayImage make_tray_image(int size = 64);

}  // namespace tollvane::launcher
