// The file operations of the store that each system does its own way (files_posix.cpp,
// files_windows.cpp): telling whether a path still names the file a connection opened, renaming
// without replacing, copying a file with its times and permission bits, keeping the store's
// folder and files to their owner, and a lock between processes.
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

/// An exclusive lock on the file at `path` (created, private, when missing) that every process
/// of the user sees: the constructor waits until no other holder has it. Released when destroyed
/// or when the process ends, however it ends. held() is false when the file could not be opened
/// or locked; the caller then goes on without it. Not for two threads of one process.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }

  private:
    std::intptr_t native_ = -1;
    bool held_ = false;
};

}  // namespace tollvane::store::detail
