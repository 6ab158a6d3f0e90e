// Views of the write-ahead log's index header, which tell cheaply whether anything was committed
// to a database since a thread last looked (the documented wal-index layout: two 48-byte copies,
// the page size at byte 14, the last frame at byte 16).
//
// Each index file is mapped once per process, and every view of it shares that mapping: a view
// holds a pointer and goes back to the process-wide table only when the file at its path is
// another one. Mappings are never released, since another thread may be reading one at any
// moment; they are bounded by the number of distinct index files the process has seen.
//
// Thread rules: one WalIndexView per thread (each is its own thread's); the shared table may be
// used from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "store/files.hpp"

namespace tollvane::store::detail {

class WalIndexView {
  public:
    static constexpr std::size_t HEADER = 48;
    /// Copies the header of the index of the database at `db` into `out`; false when there is no
    /// index to read, or a writer is changing the header. Mapped anew when the file at the path is
    /// another one (the database was moved aside, or its index made anew).
    bool read(const std::filesystem::path& db, unsigned char (&out)[HEADER]);

  private:
    std::filesystem::path shm_;
    std::optional<FileId> id_;
    const volatile unsigned char* map_ = nullptr;
    unsigned checks_ = 0;
};

}  // namespace tollvane::store::detail
