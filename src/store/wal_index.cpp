#include "store/wal_index.hpp"

#include <cstring>
#include <mutex>
#include <vector>

namespace tollvane::store::detail {
namespace {

constexpr std::size_t MAPPED = 2 * WalIndexView::HEADER;

/// One index file this process has opened: still open on POSIX (see close_if_harmless), and its
/// mapping once the file was long enough.
struct IndexFile {
    MappableFile file;
    const volatile unsigned char* map = nullptr;
};

struct IndexFiles {
    std::mutex m;
    std::vector<IndexFile> files;  // never shrinks: each entry may be in use by any thread

    IndexFile* find(const FileId& id) {
        for (auto& f : files)
            if (f.file.id == id) return &f;
        return nullptr;
    }
};

IndexFiles& index_files() {
    static auto* table = new IndexFiles;  // never destroyed: views may outlive static destructors
    return *table;
}

struct Mapped {
    FileId id;
    const volatile unsigned char* map;  // nothing while the file is too short
};

/// The process's mapping of the index file at `shm`, made on first use.
std::optional<Mapped> shared_mapping(const std::filesystem::path& shm) {
    // A file that is already open is never opened again: each extra descriptor would stay open.
    const auto seen = file_id(shm);
    if (!seen) return std::nullopt;
    IndexFiles& table = index_files();
    std::lock_guard g(table.m);
    IndexFile* known = table.find(*seen);
    if (!known) {
        auto opened = open_mappable(shm);
        if (!opened) return std::nullopt;
        // The path may have been given another file between the look and the open. When that is
        // one the table holds already, its extra descriptor stays open on POSIX: rare, and
        // harmless.
        known = table.find(opened->id);
        if (known) {
            close_if_harmless(*opened);
        } else {
            table.files.push_back(IndexFile{*opened});
            known = &table.files.back();
        }
    }
    if (!known->map) {
        // A new index is short until SQLite has sized it.
        known->map = map_for_reading(known->file, MAPPED);
        if (known->map) {
            close_if_harmless(known->file);
        } else if (close_if_harmless(known->file)) {
            // Closed, so nothing is kept: opened again at the next try. Unmapped, no view uses it.
            const FileId id = known->file.id;
            table.files.erase(table.files.begin() + (known - table.files.data()));
            return Mapped{id, nullptr};
        }
    }
    return Mapped{known->file.id, known->map};
}

}  // namespace

bool WalIndexView::read(const std::filesystem::path& db, unsigned char (&out)[HEADER]) {
    std::filesystem::path shm = db;
    shm += "-shm";
    // The file is looked at again now and then: a parked database takes its index with it.
    if (map_ && (shm != shm_ || ++checks_ % 256 == 0) && file_id(shm) != id_) map_ = nullptr;
    if (!map_) {
        auto mapped = shared_mapping(shm);
        shm_ = shm;
        id_ = mapped ? std::optional<FileId>(mapped->id) : std::nullopt;
        map_ = mapped ? mapped->map : nullptr;
        if (!map_) return false;
    }
    unsigned char second[HEADER];
    for (std::size_t i = 0; i < HEADER; ++i) out[i] = map_[i];
    for (std::size_t i = 0; i < HEADER; ++i) second[i] = map_[HEADER + i];
    return std::memcmp(out, second, HEADER) == 0;
}

}  // namespace tollvane::store::detail
