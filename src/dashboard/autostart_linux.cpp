// Start at login on Linux desktops: an XDG autostart entry in the user's configuration folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/system_paths.hpp"
#include "dashboard/autostart.hpp"
#include "dashboard/desktop_entry.hpp"

namespace tollvane::dashboard {
namespace {

namespace fs = std::filesystem;

constexpr const char* ENTRY_NAME = "tollvane.desktop";

std::string why(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// A setting of the base-directory rules counts only as an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

fs::path config_home() {
    if (auto dir = absolute_env("XDG_CONFIG_HOME")) return *dir;
    if (fs::path home = home_dir(); home.is_absolute()) return home / ".config";
    throw AutostartError(
        "Cannot tell where your desktop keeps programs started at login — HOME is not set.");
}

fs::path entry_path() {
    return config_home() / "autostart" / ENTRY_NAME;
}

// This executable. A program rebuilt or upgraded while it runs reads as "PATH (deleted)"; the
// file now at PATH is the one to start next time.
fs::path this_program() {
    fs::path exe = executable_path();
    if (exe.empty()) throw AutostartError("Cannot find this program's own file.");
    const std::string suffix = " (deleted)";
    std::string s = exe.string();
    std::error_code ec;
    if (s.ends_with(suffix) && fs::exists(s.substr(0, s.size() - suffix.size()), ec))
        exe = s.substr(0, s.size() - suffix.size());
    return exe;
}

// The base-directory rules create missing configuration folders readable by the user alone.
void make_folders(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) make_folders(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw AutostartError("Cannot create the folder " + dir.string() + " — " + why(errno) + ".");
}

// Writes `text` to `file` through a temporary file in the same folder, so that a reader (the
// desktop at login) sees the old entry or the new one, never half of one.
void write_whole(const fs::path& file, const std::string& text) {
    make_folders(file.parent_path());
    std::string tmp = file.string() + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        throw AutostartError("Cannot write in " + file.parent_path().string() + " — " + why(errno) +
                             ".");
    int err = 0;
    for (std::size_t done = 0; !err && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) err = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (!err && ::fchmod(fd, 0644) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        throw AutostartError("Cannot write " + file.string() + " — " + why(err) + ".");
    }
    // The rename is durable once the folder is synced; a failure here loses nothing already read.
    if (int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

AutostartStatus autostart_status() {
    AutostartStatus st;
    const fs::path file = entry_path();
    st.location = file.string();
    std::error_code ec;
    if (fs::status(file, ec).type() == fs::file_type::not_found) return st;
    std::ifstream in(file, std::ios::binary);
    if (ec || !in)
        throw AutostartError("Cannot read " + file.string() + " — " +
                             (ec ? ec.message() : why(errno)) + ".");
    std::ostringstream text;
    text << in.rdbuf();
    const detail::EntryFacts facts = detail::read_entry(text.str());
    st.command = facts.exec;
    st.enabled = !facts.switched_off && !facts.exec.empty();
    if (auto program = detail::exec_program(facts.exec)) {
        const fs::path self = this_program();
        st.this_program = *program == self.string() || fs::equivalent(*program, self, ec);
    }
    return st;
}

void set_autostart(bool enable) {
    const fs::path file = entry_path();
    if (!enable) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
            throw AutostartError("Cannot remove " + file.string() + " — " + why(errno) + ".");
        return;
    }
    const fs::path self = this_program();
    if (!detail::exec_value(self.string()))
        throw AutostartError("This program's path (" + self.string() +
                             ") has a control character, which a desktop entry cannot hold.");
    write_whole(file, detail::autostart_entry(self.string()));
}

}  // namespace tollvane::dashboard
