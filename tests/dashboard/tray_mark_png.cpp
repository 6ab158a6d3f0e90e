// Writes the tray's mark, as the tray draws it, to a PNG file: tray_mark_png SIZE FILE. The
// browser test compares it with the dashboard's logo rendered by the browser.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "launcher/tray_image.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[1]) <= 0) {
        std::cerr << "usage: tray_mark_png SIZE FILE\n";
        return 2;
    }
    try {
        tollvane::launcher::make_tray_image(std::atoi(argv[1])).write_png(argv[2]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
