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
//    first costly call of a process probes, so that a store that cannot be written (a full disk,
//    a read-only file system) shuts the gate before any call goes out.
//  - The probe asks for ample room first, so that a steady writer probes once in a few dozen
//    commits; where the disk has less, for the room the calls under way need, and its failure
//    says how much free space that is.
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
// What a probe makes where the disk has it: a probe for about every twenty charges of a growing
// log instead of one for each.
constexpr std::int64_t AMPLE_FRAMES = 320;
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
};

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

bool out_of_space(const StoreError& e) {
    return e.code() == SQLITE_FULL || e.code() == SQLITE_IOERR;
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
        page_size = probe_once(AMPLE_FRAMES);
    } catch (const StoreError& e) {
        if (!out_of_space(e)) throw;
        try {
            page_size = probe_once(NEEDED_FRAMES);
        } catch (const StoreError& again) {
            if (!out_of_space(again)) throw;
            const std::int64_t kb = static_cast<std::int64_t>(std::ceil(
                (NEEDED_FRAMES + CHARGE_PAGES) * (page_size ? page_size : 4096) / 1024.0));
            throw StoreError(std::string(again.what()) + "; charges need " + std::to_string(kb) +
                                 " KB of free disk space beside " + path,
                             again.code());
        }
    }
    LogRoom& r = room();
    MutexLock g(r.m);
    if (r.path != path) {
        r.path = path;
        r.frames.reset();
    }
    r.probed = true;
    r.page_size = page_size;
}

bool has_charge_room() {
    const std::string path = utf8_path(db_path());
    std::int64_t frames = 0, frame_size = 0;
    {
        LogRoom& r = room();
        MutexLock g(r.m);
        if (!r.probed || r.path != path) return false;
        if (!r.frames) return true;  // no commit since the probe made its room
        frames = *r.frames;
        frame_size = r.page_size + FRAME_HEADER;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_from_utf8(path + "-wal"), ec);
    if (ec) return false;
    const std::int64_t end = WAL_HEADER + frames * frame_size;
    return static_cast<std::int64_t>(size) - end >= NEEDED_FRAMES * frame_size;
}

void ensure_charge_room() {
    if (!has_charge_room()) probe_write();
}

}  // namespace tollvane::store
