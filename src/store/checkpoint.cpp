// The checkpointer: one background thread that copies long write-ahead logs back into their
// database, so that no commit of a charge waits for the syncs a checkpoint makes. Commits ask for
// it (request_checkpoint, from the connections' log hook); it opens a connection of its own for
// each request, runs a passive checkpoint (which waits for no reader or writer: what cannot be
// copied now is copied at a later request) and closes the connection again, so that it holds no
// store file open between checkpoints.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/system_paths.hpp"
#include "store/internal.hpp"

namespace tollvane::store::detail {
namespace {

struct Checkpointer {
    std::mutex m;
    std::condition_variable wake;
    std::deque<std::string> paths;  // asked for and not yet checkpointed, each once
    bool started = false;
    std::uint64_t done = 0;  // checkpoints run (for tests)
    std::condition_variable finished;
};

Checkpointer& checkpointer() {
    static auto* c = new Checkpointer;  // never destroyed: the thread runs until the process ends
    return *c;
}

/// A passive checkpoint; true when the log was copied completely or is still short.
bool passive(Connection& con) {
    int log = 0, copied = 0;
    int rc =
        sqlite3_wal_checkpoint_v2(con.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    return rc == SQLITE_OK && (log == copied || log < 2 * CHECKPOINT_FRAMES);
}

void checkpoint_once(const std::string& path) noexcept {
    std::unique_ptr<Connection> con;
    try {
        con = std::make_unique<Connection>(path, false);
        // The bulk of the work while charges go on. The log is reused from its start only when a
        // writer finds it copied completely, which under steady charging never happens by
        // itself: once the log has grown long, the charges committed meanwhile are copied by a
        // second, short pass that holds the writers out (its syncs hold up the charges, so it is
        // kept for a long log).
        const bool done = passive(*con);
        if (!done && utf8_path(db_path()) == path) locked([&] { passive(*con); });
    } catch (...) {
        // A file gone or unreadable: the next commit that needs a checkpoint asks again.
    }
}

void run(Checkpointer& c) {
    std::unique_lock lock(c.m);
    for (;;) {
        c.wake.wait(lock, [&] { return !c.paths.empty(); });
        std::string path = std::move(c.paths.front());
        c.paths.pop_front();
        lock.unlock();
        checkpoint_once(path);
        lock.lock();
        ++c.done;
        c.finished.notify_all();
    }
}

}  // namespace

void request_checkpoint(const std::string& path) noexcept {
    try {
        auto& c = checkpointer();
        std::lock_guard lock(c.m);
        for (const auto& p : c.paths)
            if (p == path) return;
        c.paths.push_back(path);
        if (!c.started) {
            std::thread([&c] { run(c); }).detach();
            c.started = true;
        }
        c.wake.notify_one();
    } catch (...) {
        // No thread or no memory: the log grows until a later commit asks again.
    }
}

std::uint64_t checkpoints_done() {
    auto& c = checkpointer();
    std::lock_guard lock(c.m);
    return c.done;
}

void wait_for_checkpoints() {
    auto& c = checkpointer();
    std::unique_lock lock(c.m);
    const std::uint64_t target = c.done + c.paths.size();
    c.finished.wait(lock, [&] { return c.done >= target && c.paths.empty(); });
}

}  // namespace tollvane::store::detail
