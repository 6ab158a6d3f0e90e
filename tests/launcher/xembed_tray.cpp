// A stand-in XEmbed panel: owns the system tray selection (_NET_SYSTEM_TRAY_S<screen>) of the X
// display, as the trays of older panels do, and docks every icon that asks: the icon window is
// reparented into the panel's window, which lies at the top left of the screen, shown at 24 x 24
// pixels in a row with the other icons and told it is embedded. Prints "tray WINDOW" once it owns
// the selection, "docked WINDOW CLASS" per icon and "undocked WINDOW" when one is destroyed (the
// icons after it move up). Runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_EMBEDDED_NOTIFY = 0;
constexpr int ICON_SIZE = 24;

std::string class_of(Display* d, Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return "-";
    std::string name = hint.res_name ? hint.res_name : "-";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
}

}  // namespace

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const Window panel =
        XCreateSimpleWindow(d, root, 0, 0, 8 * ICON_SIZE, ICON_SIZE, 0, 0, BlackPixel(d, screen));
    XSelectInput(d, panel, SubstructureNotifyMask);
    XMapWindow(d, panel);

    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(d, name.c_str(), False);
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom xembed = XInternAtom(d, "_XEMBED", False);
    XSetSelectionOwner(d, selection, panel, CurrentTime);
    if (XGetSelectionOwner(d, selection) != panel) {
        std::fprintf(stderr, "cannot own %s\n", name.c_str());
        return 1;
    }
    // Icons that started before the panel wait for this announcement.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(d, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(panel);
    XSendEvent(d, root, False, StructureNotifyMask, &manager);
    XSync(d, False);
    std::printf("tray 0x%lx\n", panel);
    std::fflush(stdout);

    std::vector<Window> docked;
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == opcode &&
            ev.xclient.data.l[1] == SYSTEM_TRAY_REQUEST_DOCK) {
            const Window icon = static_cast<Window>(ev.xclient.data.l[2]);
            XReparentWindow(d, icon, panel, static_cast<int>(docked.size()) * ICON_SIZE, 0);
            XResizeWindow(d, icon, ICON_SIZE, ICON_SIZE);
            XMapRaised(d, icon);
            XEvent notify{};
            notify.xclient.type = ClientMessage;
            notify.xclient.window = icon;
            notify.xclient.message_type = xembed;
            notify.xclient.format = 32;
            notify.xclient.data.l[0] = CurrentTime;
            notify.xclient.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
            notify.xclient.data.l[3] = static_cast<long>(panel);
            XSendEvent(d, icon, False, NoEventMask, &notify);
            XSync(d, False);
            docked.push_back(icon);
            std::printf("docked 0x%lx %s\n", icon, class_of(d, icon).c_str());
            std::fflush(stdout);
        } else if (ev.type == DestroyNotify) {
            const auto gone = std::find(docked.begin(), docked.end(), ev.xdestroywindow.window);
            if (gone == docked.end()) continue;
            docked.erase(gone);
            for (size_t i = 0; i < docked.size(); ++i) {
                XMoveWindow(d, docked[i], static_cast<int>(i) * ICON_SIZE, 0);
            }
            std::printf("undocked 0x%lx\n", ev.xdestroywindow.window);
            std::fflush(stdout);
        }
    }
}
