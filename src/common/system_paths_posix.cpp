/*
 * Answers from the environment, the account database and, on Linux, the /proc link to the running
 * binary. Path text passes through without conversion, as native paths here are plain bytes.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/system_paths.hpp"

namespace tollvane {

std::filesystem::path executable_path() {
    std::error_code ec;
#if defined(__linux__)
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
#else
    return {};
#endif
}

std::filesystem::path home_dir() {
    // An empty HOME counts as unset, so the account's entry is tried next.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string utf8_path(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(text);
}

}  // namespace tollvane
