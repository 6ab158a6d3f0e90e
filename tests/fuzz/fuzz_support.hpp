// What the fuzz targets share: a temporary store for the whole run, the line splitting of a
// relayed stream, and a check that stops the run with a message when a promise is broken.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/storage.hpp"

namespace tollvane::fuzz {

/// Aborts (which the fuzzer reports with the input) when `ok` is false.
inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

/// Removes the store folders of earlier runs whose process is gone: a crash, or the fuzzer's own
/// quick exit, leaves its folder behind, and in /dev/shm it holds memory.
inline void remove_stale_stores(const std::filesystem::path& base) {
    constexpr std::string_view prefix = "tollvane-fuzz-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
}

/// A store folder of its own for this process (named after its process id), removed at exit: in
/// memory-backed /dev/shm when there is one, as the store commits for nearly every input. The key
/// file lives there too, and no session bus is asked for a master key.
inline const std::filesystem::path& temp_store() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        remove_stale_stores(base);
        std::string tmpl =
            (base / ("tollvane-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        ::setenv("TOLLVANE_STORE_DIR", tmpl.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(temp_store(), ec);
        });
        store::use_config_path(std::filesystem::path(tmpl) / "config.json");
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

/// The lines of a relayed stream as the relay hands them on: split at "\r\n", "\r" or "\n".
inline std::vector<std::string_view> stream_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace tollvane::fuzz
