// How the store folder is chosen. Exposed for the store's own tests; the store API is config_dir().
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tollvane::store::detail {

enum class Platform { windows, macos, other };

/// The per-user folder of a packaged build on `platform`: APPDATA/Tollvane on Windows (the home
/// folder when APPDATA is unset or empty), ~/Library/Application Support/Tollvane on macOS,
/// ~/.config/tollvane elsewhere.
std::filesystem::path platform_store_dir(Platform platform,
                                         const std::optional<std::string>& appdata,
                                         const std::filesystem::path& home);

/// A packaged build's resolution: creates `wanted` (falling back to `exe_dir` when that fails) and
/// copies a config.json found in `exe_dir` into it when it has none. Returns the store folder.
std::filesystem::path settle_packaged_dir(const std::filesystem::path& wanted,
                                          const std::filesystem::path& exe_dir);

}  // namespace tollvane::store::detail
