// Fewer writes per commit: SQLite writes each page of a commit into the write-ahead log as two
// writes (the frame's header, then the page), so a charge batch of forty pages costs eighty
// system calls on the charging thread. The store's connections open their files through a thin
// file layer over SQLite's own that gathers the log writes of a COMMIT, which are contiguous, and
// hands them to SQLite's own write in a few large writes when the commit frame (the last) is
// written.
//
// What the layer keeps as it was:
//   - A commit fails exactly as before when its writes fail (a full disk): the gathered writes
//     are made inside the commit frame's write, whose failure SQLite then sees, before SQLite
//     publishes the commit to any reader.
//   - Every write outside a COMMIT goes straight through; the write probe's pages, written by a
//     cache flush, reach the disk at once and its failure is its own.
//   - Any other operation on the log (a read, a sync, its size, truncating, locking, closing)
//     first makes the gathered writes.
//
// Thread rules: use_wal_writes() may be called from any thread; a GatheredCommit covers the
// calling thread's own connection only.
#pragma once

#include <sqlite3.h>

namespace tollvane::store::detail {

/// The name of the file layer, registered on first call, to pass to sqlite3_open_v2; nothing
/// when it could not be registered (SQLite's own files are then used, as before).
const char* use_wal_writes();

/// While one lives on a thread, that thread's log writes are gathered as described above. Put
/// around a COMMIT only: a commit's last frame is what makes the gathered writes, and what the
/// commit writes after it (frame headers rewritten in place) goes straight through. Anything
/// still gathered when it ends (only after a commit that failed before its last frame: frames
/// past the log's committed end) is written then.
class GatheredCommit {
  public:
    GatheredCommit();
    ~GatheredCommit();
    GatheredCommit(const GatheredCommit&) = delete;
    GatheredCommit& operator=(const GatheredCommit&) = delete;
};

}  // namespace tollvane::store::detail
