/*
 * Maps a request target to a file under the web folder and to its media type, and splits query
 * strings for the API. The server first divides the target with split_target(), then decodes the
 * path and passes it to resolve_static(), which returns a path only for a regular file inside the
 * root. The root must already be canonical, because the containment test compares path components
 * and does not touch the disk.
 */
#include "dashboard/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

#include "common/text.hpp"

namespace tollvane::dashboard::detail {
namespace {

// Lexically inside: `p` equals `root` or continues it with further components.
bool within(const std::filesystem::path& root, const std::filesystem::path& p) {
    auto r = root.begin(), q = p.begin();
    // Comparing whole components keeps /srv/web2/a out of /srv/web, which a plain string prefix
    // would let in.
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

}  // namespace

Target split_target(std::string_view target) {
    // Only the first question mark splits: "/a?b?c" gives path "/a" and query "b?c".
    auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto name = percent_decode(pair.substr(0, eq), true);
        // A name without an equals sign gets an empty value. The test is needed because npos + 1
        // wraps to 0 and would return the whole pair.
        auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        // A pair that fails to decode is skipped and the others are kept. Of repeated names the
        // last wins: "a=1&a=2" gives a = "2".
        if (name && value) out[*name] = std::move(*value);
    }
    return out;
}

std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view decoded_path) {
    if (decoded_path.empty() || decoded_path.front() != '/') return std::nullopt;
    if (decoded_path.find('\\') != std::string_view::npos) return std::nullopt;
    std::filesystem::path rel;
    std::string_view rest = decoded_path.substr(1);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty()) continue;  // "//" collapses, as servers conventionally do
        // Refuses ".." and "." as well as hidden files such as ".env".
        if (seg.front() == '.') return std::nullopt;
        // A colon names a drive or a file's alternate stream on Windows; no web file has one.
        if (seg.find(':') != std::string_view::npos) return std::nullopt;
        // A segment never starts with a slash, so it is appended; an absolute path would replace
        // what rel holds.
        rel /= std::string(seg);
    }
    // "/" becomes index.html and "/docs/" becomes docs/index.html, while "/docs" names the folder
    // itself and fails the regular-file test below.
    if (decoded_path.back() == '/') rel /= "index.html";
    std::error_code ec;
    // canonical() fails for a missing file and follows symbolic links, so within() judges where a
    // link really leads.
    auto real = std::filesystem::canonical(root / rel, ec);
    if (ec || !within(root, real)) return std::nullopt;
    if (!std::filesystem::is_regular_file(real, ec) || ec) return std::nullopt;
    return real;
}

std::string_view content_type_for(const std::filesystem::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
    }};
    // Only the last extension counts: app.js.map is looked up as ".map".
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : types)
        if (ext == e) return type;
    // Because the server also sends nosniff, browsers will not run a file of an unlisted type as a
    // script.
    return "application/octet-stream";
}

}  // namespace tollvane::dashboard::detail
