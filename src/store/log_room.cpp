// The write probe and the log's room for charges.
//
// A charge needs new space in the write-ahead log, never in the database file (which grows only
// when a checkpoint copies pages into it, and a failed checkpoint fails no commit). A call is let
// through only while the log file is known to hold, past its last committed frame, room for the
// charges of the calls under way; that room exists because a write probe wrote it:
//
//  - The probe makes the writes a charge makes (the rows rewritten, a log row) with a padding
//    blob in the log row, and pushes every changed page into the log at its current write
//    position (sqlite3_db_cacheflush writes them as frames that are not yet committed). A full
//    disk fails exactly there, as it fails a charge. The section is then rolled back, which leaves
//    the log file that long and rewinds the write position: the next charges write their frames
//    over space the probe has just written, and nothing the probe wrote stays.
//  - The room is the log file's size less the end of its frames: the frame count comes from the
//    WAL hook of this process's last commit, the frame size from the page size and the WAL file
//    format (a 32-byte header, then a 24-byte header before each page). A commit of the other
//    process since then is not counted; it edits a record or two, a few frames. On a file system
//    that copies on write, a frame written over needs new blocks all the same: there the room is
//    only as good as the disk's slack.
//  - Nothing is known of the room until a probe of this process succeeded for the database: the
//    proxy probes as it starts, and otherwise the first costly call does, so that a store that
//    cannot be written (a full disk, a read-only file system) shuts the gate before any call goes
//    out. That first probe asks for less, to be quick.
//  - The probe asks for ample room, so that a steady writer probes once in a few dozen commits,
//    where the file system has several times that free; elsewhere only for the room the calls
//    under way need (a probe that fails leaves the log file as long as it got, which a small disk
//    cannot spare), and its failure says how much free space that is.
#include <cmath>
#include <filesystem>
#include <string>

#include "common/system_paths.hpp"
#include "store/internal.hpp"

namespace tollvane::store {
namespace detail {
namespace {

// A charge changes about ten pages: the log row, its five index entries, the id counter, the
// agent and the settings. A dozen calls may be under way at once.
constexpr std::int64_t CHARGE_PAGES = 10;
constexpr std::int64_t NEEDED_FRAMES = 128;
// What a probe makes where the disk has it (4 MB of 4 KB pages, some 25 ms of writing): while the
// log grows towards its checkpoint length, a probe for about every ninety charges. Each probe
// writes its room from the log's end again, so fewer, larger probes write less in all.
constexpr std::int64_t AMPLE_FRAMES = 1024;
// The first probe's, at the start (1 MB): the first charges fit without a second probe.
constexpr std::int64_t FIRST_FRAMES = 256;
constexpr std::int64_t WAL_HEADER = 32;
constexpr std::int64_t FRAME_HEADER = 24;

struct LogRoom {
    Mutex m;
    std::string path GUARDED_BY(m);  // the database the rest is about
    bool probed GUARDED_BY(m) = false;
    std::int64_t page_size GUARDED_BY(m) = 4096;
    // The log's frames after this process's last commit there (the WAL hook); nothing when no
    // commit came since the probe made its room.
    std::optional<std::int64_t> frames GUARDED_BY(m);
    // The log file's size after the probe: while no commit came since, the room is there as long
    // as the file is not shorter.
    std::uintmax_t size_at_probe GUARDED_BY(m) = 0;
};

std::filesystem::path log_file(const std::string& db) {
    return path_from_utf8(db + "-wal");
}

LogRoom& room() {
    static auto* r = new LogRoom;  // never destroyed: threads may still run at exit
    return *r;
}

/// Ends the probe's section with a rollback.
struct RollBack {};

/// One probe that makes room for `frames` frames past the log's end; returns the page size.
std::int64_t probe_once(std::int64_t frames) {
    std::int64_t page_size = 4096;
    try {
        locked([&] {
            if (section_depth() != 1)
                throw StoreError("the write probe must not run inside a store section", -1);
            save(load(), true);
            Connection& con = section_connection();
            {
                Stmt ps(con, "PRAGMA page_size");
                if (ps.step()) page_size = ps.int64(0);
            }
            Stmt(con, "INSERT INTO logs(data, cost) VALUES(zeroblob(?), 0)")
                .bind(1, frames * page_size)
                .run();
            const int rc = sqlite3_db_cacheflush(con.handle());
            if (rc != SQLITE_OK) throw_code(rc, "write probe");
            throw RollBack{};
        });
    } catch (const RollBack&) {
    }
    return page_size;
}

std::int64_t room_page_size() {
    LogRoom& r = room();
    MutexLock g(r.m);
    return r.page_size;
}

/// The room a probe asks for at the database `db`. The first probe of a process, at its start,
/// asks for less than the later ones, so that it is quick.
std::int64_t frames_to_ask(const std::string& db) {
    bool first = false;
    {
        LogRoom& r = room();
        MutexLock g(r.m);
        first = !r.probed || r.path != db;
    }
    std::error_code ec;
    const auto space = std::filesystem::space(path_from_utf8(db).parent_path(), ec);
    const auto plenty =
        static_cast<std::uintmax_t>(4 * AMPLE_FRAMES * (room_page_size() + FRAME_HEADER));
    if (ec || space.available < plenty) return NEEDED_FRAMES;
    return first ? FIRST_FRAMES : AMPLE_FRAMES;
}

}  // namespace

void note_log_frames(const std::string& path, int frames) noexcept {
    LogRoom& r = room();
    MutexLock g(r.m);
    if (r.path == path) r.frames = frames;
}

}  // namespace detail

using namespace detail;

void probe_write() {
    const std::string path = utf8_path(db_path());
    std::int64_t page_size = 0;
    try {
        page_size = probe_once(frames_to_ask(path));
    } catch (const StoreError& e) {
        if (e.code() != SQLITE_FULL && e.code() != SQLITE_IOERR) throw;
        // What it waits for: the room the calls under way need, with the probe's own pages.
        const std::int64_t kb = static_cast<std::int64_t>(
            std::ceil((NEEDED_FRAMES + CHARGE_PAGES) * (room_page_size() + FRAME_HEADER) / 1024.0));
        throw StoreError(std::string(e.what()) + "; charges need " + std::to_string(kb) +
                             " KB of free disk space beside " + path,
                         e.code());
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_file(path), ec);
    LogRoom& r = room();
    MutexLock g(r.m);
    r.path = path;
    r.frames.reset();
    r.probed = !ec;
    r.page_size = page_size;
    r.size_at_probe = size;
}

bool has_charge_room() {
    const std::string path = utf8_path(db_path());
    std::optional<std::int64_t> frames;
    std::int64_t frame_size = 0;
    std::uintmax_t size_at_probe = 0;
    {
        LogRoom& r = room();
        MutexLock g(r.m);
        if (!r.probed || r.path != path) return false;
        frames = r.frames;
        frame_size = r.page_size + FRAME_HEADER;
        size_at_probe = r.size_at_probe;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_file(path), ec);
    if (ec) return false;
    if (!frames) return size >= size_at_probe;  // no commit since the probe made its room
    const std::int64_t end = WAL_HEADER + *frames * frame_size;
    return static_cast<std::int64_t>(size) - end >= NEEDED_FRAMES * frame_size;
}

void ensure_charge_room() {
    if (!has_charge_room()) probe_write();
}

}  // namespace tollvane::store
