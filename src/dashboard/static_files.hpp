// Serving the web folder: splitting a request target, percent-decoding, resolving a path inside
// the folder without ever leaving it, and the content type of a file.
//
// All functions are thread-safe; none caches anything.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tollvane::dashboard::detail {

/// A request target split at its first "?".
struct Target {
    std::string_view path;
    std::string_view query;
};
Target split_target(std::string_view target);

/// The parameters of a query string, decoded as a form does ("+" is a blank). A name that occurs
/// twice keeps its last value; a pair that does not decode is left out.
std::map<std::string, std::string> parse_query(std::string_view query);

/// The regular file that `decoded_path` (a decoded URL path beginning with "/") names inside
/// `root`, which must be canonical. "/" and paths ending in "/" name the folder's index.html.
/// Nothing when the path holds a backslash, a "." or ".." segment, or a segment beginning with
/// "." (hidden files), when the file found lies outside `root` once links are followed, or when
/// it is not a regular file.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view decoded_path);

/// The Content-Type for a file, by its extension; application/octet-stream when unknown.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace tollvane::dashboard::detail
