#include "dashboard/dashboard_server.hpp"

#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/programs.hpp"
#include "common/system_paths.hpp"
#include "core/agents.hpp"
#include "dashboard/server.hpp"

namespace tollvane::dashboard {
namespace {

struct BadSetting : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Settings {
    bool dev_mode = false;
    std::optional<unsigned short> port;
    std::string address = "127.0.0.1";
    bool headless = true;
    bool cors = true;
    bool xsrf = true;
    bool usage_stats = false;
};

bool on_off(const std::string& name, const std::string& value) {
    if (value == "on" || value == "true" || value == "1") return true;
    if (value == "off" || value == "false" || value == "0") return false;
    throw BadSetting("--" + name + " must be on or off, not '" + value + "'");
}

std::optional<unsigned short> port_number(const std::string& text) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || v > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(v);
}

Settings parse_settings(const std::vector<std::string>& args) {
    Settings s;
    for (const auto& arg : args) {
        auto eq = arg.find('=');
        if (!arg.starts_with("--") || eq == std::string::npos)
            throw BadSetting("settings look like --name=value, not '" + arg + "'");
        std::string name = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
        if (name == "dev-mode") {
            s.dev_mode = on_off(name, value);
        } else if (name == "port") {
            s.port = port_number(value);
            if (!s.port)
                throw BadSetting("--port must be a port number from 0 to 65535, not '" + value +
                                 "'");
        } else if (name == "address") {
            // The dashboard edits provider keys and budgets: it never listens beyond this machine.
            if (value != "127.0.0.1" && value != "localhost")
                throw BadSetting("--address must be 127.0.0.1 or localhost, not '" + value + "'");
            s.address = value;
        } else if (name == "headless") {
            s.headless = on_off(name, value);
        } else if (name == "cors") {
            s.cors = on_off(name, value);
        } else if (name == "xsrf") {
            s.xsrf = on_off(name, value);
        } else if (name == "usage-stats") {
            s.usage_stats = on_off(name, value);
        } else {
            throw BadSetting("unknown setting --" + name);
        }
    }
    return s;
}

// PORT and PROXY_PORT: unset means the default; anything else must be a port number.
unsigned short env_port(const char* name, unsigned short fallback) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    auto p = port_number(v);
    if (!p) throw BadSetting(std::string(name) + " must be a port number, not '" + v + "'");
    return *p;
}

// Opens the dashboard in the desktop's browser when not headless; a failure only costs the tab.
void open_browser(unsigned short port) {
    open_default_browser("http://127.0.0.1:" + std::to_string(port) + "/");
}

}  // namespace

std::vector<std::string> runtime_settings(unsigned short port) {
    return {"--dev-mode=off",      "--port=" + std::to_string(port),
            "--address=127.0.0.1", "--headless=on",
            "--cors=on",           "--xsrf=on",
            "--usage-stats=off"};
}

int run_dashboard(const std::string& script, const std::vector<std::string>& settings) {
    detail::ServerOptions opt;
    std::string where;  // for the message when the port cannot be had
    try {
        Settings s = parse_settings(settings);
        // PORT is what the launcher chose; a malformed one stops the runtime even when --port
        // names the port, as it stops the launcher.
        const unsigned short env_dashboard_port = env_port("PORT", 8501);
        opt.port = s.port ? *s.port : env_dashboard_port;
        opt.address = s.address;
        opt.check_origin = s.cors;
        opt.check_xsrf = s.xsrf;
        opt.access_log = s.dev_mode;
        // Usage statistics: this runtime gathers none and sends nothing, whatever the setting.
        opt.api.proxy_port = env_port("PROXY_PORT", 8000);
        opt.api.local_key = core::local_api_key_from_environment();
        opt.web_root = path_from_utf8(script);
        if (!std::filesystem::is_regular_file(path_from_utf8(script) / "index.html"))
            throw BadSetting("no dashboard at '" + script + "' (index.html is missing)");
        where = opt.address + ":" + std::to_string(opt.port);
        detail::Server server(std::move(opt));
        std::cout << "[Tollvane] Dashboard on http://127.0.0.1:" << server.port() << "/"
                  << std::endl;
        if (!s.headless) open_browser(server.port());
        server.run();
        return 0;
    } catch (const BadSetting& e) {
        std::cerr << "[Tollvane] dashboard: " << e.what() << std::endl;
        return 2;
    } catch (const boost::system::system_error& e) {
        std::cerr << "[Tollvane] dashboard: cannot listen on " << where << " — "
                  << e.code().message() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "[Tollvane] dashboard: " << e.what() << std::endl;
        return 1;
    }
}

std::string default_script_path() {
#ifdef TOLLVANE_PACKAGED
    // Installed layout: <prefix>/bin/tollvane and <prefix>/share/tollvane/web, wherever the
    // prefix was moved to; the configured prefix is the last resort.
    // The Windows installer puts web\ beside tollvane.exe.
    std::error_code ec;
    const auto exe = executable_path();
    if (!exe.empty()) {
        for (const auto& web : {exe.parent_path().parent_path() / TOLLVANE_WEB_INSTALL_REL,
                                exe.parent_path() / "web"}) {
            if (std::filesystem::is_directory(web, ec)) return utf8_path(web);
        }
    }
    return TOLLVANE_WEB_INSTALL_DIR;
#else
    return TOLLVANE_WEB_SOURCE_DIR;
#endif
}

}  // namespace tollvane::dashboard
