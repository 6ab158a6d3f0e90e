#include <windows.h>

#include <string>

#include "store/files.hpp"

namespace fs = std::filesystem;

namespace tollvane::store::detail {
namespace {

struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

}  // namespace

std::optional<FileId> file_id(const fs::path& path) {
    // No access rights and every sharing mode: SQLite keeps the file open, and this must not
    // stand in its way.
    Handle file{::CreateFileW(path.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.h, &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool rename_noreplace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    return ::MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
}

void copy_with_times(const fs::path& from, const fs::path& to) {
    fs::path tmp = to;
    tmp += L".copy-" + std::to_wstring(::GetCurrentProcessId());
    // CopyFileW keeps the attributes (the read-only bit is Windows' permission bit) and the last
    // write time; the creation and access times are carried over below.
    if (!::CopyFileW(from.c_str(), tmp.c_str(), FALSE)) {
        ::DeleteFileW(tmp.c_str());
        return;
    }
    {
        Handle src{::CreateFileW(from.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr)};
        Handle dst{::CreateFileW(tmp.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr)};
        FILETIME created, accessed, written;
        if (src.h != INVALID_HANDLE_VALUE && dst.h != INVALID_HANDLE_VALUE &&
            ::GetFileTime(src.h, &created, &accessed, &written)) {
            ::SetFileTime(dst.h, &created, &accessed, &written);
        }
    }
    // Another process may have copied it first; keep what is there.
    if (!::MoveFileExW(tmp.c_str(), to.c_str(), 0)) {
        DWORD attrs = ::GetFileAttributesW(tmp.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
            ::SetFileAttributesW(tmp.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
        ::DeleteFileW(tmp.c_str());
    }
}

FileLock::FileLock(const fs::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    native_ = reinterpret_cast<std::intptr_t>(h);
    OVERLAPPED at{};
    held_ = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

FileLock::~FileLock() {
    // Closing the handle releases its lock.
    if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

bool create_private_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return fs::is_directory(dir, ec);
}

void restrict_to_owner(const fs::path&) {}

void create_private_file(const fs::path&) {}

}  // namespace tollvane::store::detail
