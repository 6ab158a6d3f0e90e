/*
 * Carries out the store's file operations with direct POSIX calls on paths, keeping no state
 * between calls. Only FileLock holds on to something: one descriptor, from constructor to
 * destructor. A failed system call comes back as an empty optional, false or silence, and the
 * caller decides how to go on.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "store/files.hpp"

namespace fs = std::filesystem;

namespace tollvane::store::detail {

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool rename_noreplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL and ENOSYS mean the file system or kernel lacks the flag, so the check below takes
    // over; another error, such as EEXIST, is final.
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    std::error_code ec;
    if (fs::exists(to, ec) || ec) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void copy_with_times(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::path tmp = to;
    // The process id keeps two copying processes off each other's temporary file.
    tmp += ".copy-" + std::to_string(::getpid());
    if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec)) {
        fs::remove(tmp, ec);
        return;
    }
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0) {
        ::chmod(tmp.c_str(), st.st_mode & 07777);
        timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    }
    // link() fails with EEXIST where rename() would replace the target.
    if (::link(tmp.c_str(), to.c_str()) != 0) {
        // Another process copied it first, or the folder cannot take links; keep what is there.
        if (errno != EEXIST && !fs::exists(to, ec)) fs::rename(tmp, to, ec);
    }
    // After a link this drops only the second name; the data stays under `to`.
    fs::remove(tmp, ec);
}

FileLock::FileLock(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    native_ = fd;
    // flock, not fcntl: an fcntl lock would be dropped when any descriptor of the file closes.
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
}

FileLock::~FileLock() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
}

bool create_private_folder(const fs::path& dir) {
    std::error_code ec;
    // True only when the folder was created here, so an existing one keeps its mode.
    if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
    return fs::is_directory(dir, ec);
}

void restrict_to_owner(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    // For example, 0644 becomes 0600 and 0755 becomes 0700.
    if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 07700);
}

void create_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace tollvane::store::detail
