// Where this program and its user's folders are, and how paths cross into text, in the form each
// system names them (system_paths_posix.cpp, system_paths_windows.cpp).
//
// Text paths in this program are UTF-8. On Windows the system's own names are UTF-16, and a path
// built from narrow text there is read byte by byte, not as UTF-8: convert with the two functions
// below, never with std::filesystem::path(std::string), wherever a path may hold a non-ASCII
// letter (a user's name in a profile folder).
//
// Thread rules: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tollvane {

/// This program's executable, as the system started it; empty when the system cannot say.
std::filesystem::path executable_path();

/// The user's home folder: HOME, else the account's entry (Windows: USERPROFILE, else the
/// profile folder the system names); "." when neither is known.
std::filesystem::path home_dir();

/// The value of environment variable `name`, or nothing when it is unset. On Windows the value
/// comes from the UTF-16 environment and is returned as UTF-8.
std::optional<std::string> env_text(const char* name);

/// `path` as UTF-8 text.
std::string utf8_path(const std::filesystem::path& path);

/// The path named by the UTF-8 text `text`.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace tollvane
