// The tray image on Windows: the program's own rasterizer, so the executable needs no drawing
// library.
#include "launcher/tray_image.hpp"

namespace tollvane::launcher {

TrayImage make_tray_image(int size) {
    return draw_tray_mark(size);
}

}  // namespace tollvane::launcher
