// The file operations of the store that each system does its own way (files_posix.cpp,
// files_windows.cpp): telling whether a path still names the file a connection opened, renaming
// without replacing, copying a file with its times and permission bits, keeping the store's
// folder and files to their owner, and mapping the write-ahead log's index for reading.
//
// Thread rules: every function may be called from any thread. Errors are answered, not raised.
#pragma once

#include <cstddef>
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

/// Creates `dir` with any missing parents; the folder itself, when this call creates it, is its
/// owner's alone (0700). False when no folder is there afterwards.
bool create_private_folder(const std::filesystem::path& dir);

/// Takes every permission of group and others away from the file or folder at `path` when it
/// has any and this user owns it (a file becomes 0600 at most, a folder 0700). Failures are
/// ignored. On Windows, where the per-user profile folder already keeps other users out, it does
/// nothing.
void restrict_to_owner(const std::filesystem::path& path);

/// Creates an empty file at `path` that only its owner may read and write, unless something is
/// there already; SQLite gives a database's companion files the mode of the database. Failures
/// are ignored. Nothing on Windows.
void create_private_file(const std::filesystem::path& path);

/// How reserve_space() ended.
enum class Reserved { done, no_space, failed, unsupported };

/// Allocates disk space for the bytes [offset, offset + length) of the existing file at `path`,
/// growing the file to cover them, so that later writes there need no new space: no_space when
/// the disk (or a limit) has not that much, failed for any other failure, unsupported where the
/// system offers no such allocation (Windows) or the file cannot be opened. Nothing is written.
Reserved reserve_space(const std::filesystem::path& path, std::int64_t offset, std::int64_t length);

/// A file opened to be mapped for reading (the write-ahead log's index): the identity of the file
/// that was opened, and its descriptor or handle.
struct MappableFile {
    FileId id;
    std::intptr_t native = -1;
};

/// Opens the file at `path` for reading; nothing when there is none or it cannot be opened.
std::optional<MappableFile> open_mappable(const std::filesystem::path& path);

/// The first `bytes` of `file`, mapped for reading for the rest of the process's life; nothing
/// when the file is shorter or cannot be mapped. The mapping stays valid when the file is closed.
const volatile unsigned char* map_for_reading(const MappableFile& file, std::size_t bytes);

/// Closes `file` where that cannot disturb SQLite; true when it was closed. On Windows, where a
/// lock belongs to the handle that took it, it is closed. On POSIX it stays open for the rest of
/// the process's life: closing any descriptor of a file drops every lock this process holds on
/// it, and SQLite's locks on the index say that this process uses the log (without them another
/// process may take the index for abandoned and reset it).
bool close_if_harmless(MappableFile& file);

}  // namespace tollvane::store::detail
