// The tollvane executable: the desktop application, or with --run-dashboard its dashboard child.
#include "launcher/launcher.hpp"

int main(int argc, char** argv) {
    return tollvane::launcher::run(argc, argv);
}
