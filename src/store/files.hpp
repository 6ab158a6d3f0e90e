// The file operations of the store that each system does its own way (files_posix.cpp,
// files_windows.cpp): telling whether a path still names the file a connection opened, renaming
// without replacing, and copying a file with its times and permission bits.
//
// Thread rules: every function may be called from any thread. Errors are answered, not raised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tollvane::store::detail {

/// The identity of a file on this machine: device and inode, or volume serial and file index.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

/// The identity of the file at `path`, or nothing when there is none (or it cannot be read).
std::optional<FileId> file_id(const std::filesystem::path& path);

/// Renames `from` to `to` unless `to` exists. True when renamed.
bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

/// Copies `from` to `to` with its file times and permission bits, through a temporary name, so
/// that a failed copy leaves no half file; a `to` that exists by then (another process copied it
/// first) is kept. Failures are ignored.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tollvane::store::detail
