// A stand-in desktop panel: owns org.kde.StatusNotifierWatcher on the session bus, the service
// through which tray icons register on Linux desktops, and prints one line per icon that
// registers: "registered BUS_NAME OBJECT_PATH". Runs until killed. With --no-host it is a watcher
// that no panel has registered with (IsStatusNotifierHostRegistered false), so icons that
// register are shown nowhere.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

gboolean host_registered = TRUE;

const char* const INTROSPECTION = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const gchar* item = nullptr;
        g_variant_get(parameters, "(&s)", &item);
        // An item names either its object path (on the caller's bus name) or a bus name.
        std::string path = item && item[0] == '/' ? item : "/StatusNotifierItem";
        std::string name = item && item[0] == '/' ? sender : item;
        std::printf("registered %s %s\n", name.c_str(), path.c_str());
        std::fflush(stdout);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                 GError**, gpointer) {
    const std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_registered);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--no-host") host_registered = FALSE;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                           &vtable, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "cannot export the watcher: %s\n", error->message);
        return 1;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "cannot own the watcher name: %s\n", error->message);
        return 1;
    }
    g_variant_unref(reply);
    std::printf("watching\n");
    std::fflush(stdout);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
