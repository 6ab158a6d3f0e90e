// The parts of process.hpp that every system shares: how a child's end reads, and the record of
// temporary paths. The platform files (process_posix.cpp, process_windows.cpp) bring the rest.
#include "launcher/process.hpp"

#include <system_error>

namespace tollvane::launcher {

std::string ChildExit::describe() const {
    if (code < 0) return "an unknown status";
    return (signalled ? "signal " : "exit status ") + std::to_string(code);
}

namespace process_internal {

TemporaryPaths& temporary_paths() {
    static auto* t = new TemporaryPaths;
    return *t;
}

}  // namespace process_internal

void remove_at_exit(const std::filesystem::path& path) noexcept {
    try {
        const std::filesystem::path absolute = std::filesystem::absolute(path);
        auto& t = process_internal::temporary_paths();
        std::lock_guard lock(t.mutex);
        t.paths.push_back(absolute);
        process_internal::temporary_path_recorded(absolute);
    } catch (...) {
        // Without a record the path stays behind; nothing else is harmed.
    }
}

void remove_temporary_paths() noexcept {
    try {
        auto& t = process_internal::temporary_paths();
        std::lock_guard lock(t.mutex);
        for (const auto& path : t.paths) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
        t.paths.clear();
    } catch (...) {
        // Clean-up is best effort.
    }
}

}  // namespace tollvane::launcher
