/*
 * Waits for a local port to answer, then shows the dashboard in a Chrome or Edge app window, or
 * failing that in the default browser. open_when_ready polls and hands over to open_dashboard,
 * which builds the URL and tries the command from app_window_command first. The browser search
 * gets its environment lookup and file check as parameters, so it can run against made-up ones.
 */
#include "launcher/window.hpp"

#include <thread>

#include "common/system_paths.hpp"

namespace tollvane::launcher {

void open_when_ready(unsigned short port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A timeout of zero skips the check entirely, and the last sleep can overrun the deadline by
    // up to 500 ms.
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_open(port)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Also reached when the time runs out, so the dashboard is opened even if the port never
    // answered.
    open_dashboard(port);
}

std::optional<std::vector<std::string>> windows_app_window_command(
    const std::string& url, const std::function<std::optional<std::string>(const char*)>& env,
    const std::function<bool(const std::string&)>& is_file) {
    const std::string pf = env("ProgramFiles").value_or("C:\\Program Files");
    const std::string pf86 = env("ProgramFiles(x86)").value_or(pf);
    const std::optional<std::string> local = env("LOCALAPPDATA");
    const std::string chrome = "\\Google\\Chrome\\Application\\chrome.exe";
    const std::string edge = "\\Microsoft\\Edge\\Application\\msedge.exe";
    std::vector<std::string> candidates = {pf + chrome, pf86 + chrome};
    // Without LOCALAPPDATA there is no per-user folder to look in.
    if (local) candidates.push_back(*local + chrome);
    // Order is preference: Edge is taken only when no Chrome path exists.
    candidates.push_back(pf86 + edge);
    candidates.push_back(pf + edge);
    for (const auto& path : candidates) {
        if (is_file(path))
            return std::vector<std::string>{path, "--app=" + url, "--window-size=1440,900"};
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> app_window_command(const std::string& url) {
#ifdef _WIN32
    return windows_app_window_command(
        url, [](const char* name) { return env_text(name); },
        [](const std::string& path) {
            std::error_code ec;
            // With ec, a failed lookup counts as no file instead of throwing.
            return std::filesystem::is_regular_file(path_from_utf8(path), ec);
        });
#else
    (void)url;
    return std::nullopt;
#endif
}

void open_dashboard(unsigned short port) {
    try {
        const std::string url = "http://localhost:" + std::to_string(port);
        if (auto command = app_window_command(url)) {
            if (spawn_detached(*command)) return;
        }
        open_default_browser(url);
    } catch (...) {
        // Opening a window is a side channel: the program goes on without it.
    }
}

}  // namespace tollvane::launcher
