#include "store/wal_writes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace tollvane::store::detail {
namespace {

// A log frame starts with a header of this size; its second word is the database size after a
// commit in the commit frame, and zero in every other frame.
constexpr int FRAME_HEADER = 24;
// Past this much gathered, the writes are made at once: a commit of many pages costs a few large
// writes instead of holding all of it.
constexpr std::size_t MAX_GATHERED = std::size_t{1} << 20;
// SQLite's own write takes less than 128 KiB at once (the POSIX one masks a larger length to its
// low 17 bits and then reports a full disk), so the gathered bytes go in writes of this size.
constexpr std::size_t MAX_WRITE = std::size_t{64} << 10;

struct Gathered {
    std::vector<char> bytes;
    sqlite3_int64 start = 0;
    bool commit_page_next = false;  // the commit frame's header was gathered; its page follows
};

struct LayerFile {
    sqlite3_file base;   // what SQLite holds; its methods are the layer's
    sqlite3_file* real;  // SQLite's own file, in the same allocation, behind this struct
    Gathered* gathered;  // the log only; nothing for every other file
};

constexpr std::size_t REAL_OFFSET = (sizeof(LayerFile) + 15) & ~std::size_t{15};

sqlite3_vfs* g_real = nullptr;  // set once, before the layer is registered
thread_local int t_gathering = 0;
thread_local bool t_through = false;          // this commit's remaining writes go straight through
thread_local LayerFile* t_holding = nullptr;  // the file whose writes this thread has gathered

LayerFile* layer(sqlite3_file* f) {
    return reinterpret_cast<LayerFile*>(f);
}
const sqlite3_io_methods* real_io(LayerFile* f) {
    return f->real->pMethods;
}

/// Makes the gathered writes, in writes of MAX_WRITE; their failure is that of the write that
/// asked for them.
int make_writes(LayerFile* f) {
    Gathered* g = f->gathered;
    if (!g || g->bytes.empty()) return SQLITE_OK;
    int rc = SQLITE_OK;
    for (std::size_t done = 0; done < g->bytes.size() && rc == SQLITE_OK; done += MAX_WRITE) {
        const std::size_t n = std::min(MAX_WRITE, g->bytes.size() - done);
        rc = real_io(f)->xWrite(f->real, g->bytes.data() + done, static_cast<int>(n),
                                g->start + static_cast<sqlite3_int64>(done));
    }
    // Made or failed, they are no longer held: a failed commit writes its frames again.
    g->bytes.clear();
    g->commit_page_next = false;
    if (t_holding == f) t_holding = nullptr;
    return rc;
}

// Every operation but a write first makes the gathered writes, so that SQLite never finds the
// file other than as its writes left it.
#define LAYER_FLUSH_FIRST(f)                           \
    do {                                               \
        if (int rc_ = make_writes(f); rc_) return rc_; \
    } while (0)

int io_close(sqlite3_file* file) {
    LayerFile* f = layer(file);
    int flushed = make_writes(f);
    int rc = real_io(f)->xClose(f->real);
    delete f->gathered;
    f->gathered = nullptr;
    return rc != SQLITE_OK ? rc : flushed;
}

int io_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    LayerFile* f = layer(file);
    LAYER_FLUSH_FIRST(f);
    // A commit reads its log back only to write frame headers again in place (new checksums)
    // once its last frame is written: from here on it writes straight through.
    if (f->gathered && t_gathering > 0) t_through = true;
    return real_io(f)->xRead(f->real, out, amount, offset);
}

bool is_commit_frame_header(const void* data, int amount) {
    if (amount != FRAME_HEADER) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    return (p[4] | p[5] | p[6] | p[7]) != 0;
}

int io_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LayerFile* f = layer(file);
    Gathered* g = f->gathered;
    if (!g || t_gathering == 0 || t_through || (t_holding && t_holding != f)) {
        LAYER_FLUSH_FIRST(f);
        return real_io(f)->xWrite(f->real, data, amount, offset);
    }
    if (!g->bytes.empty() && offset != g->start + static_cast<sqlite3_int64>(g->bytes.size()))
        LAYER_FLUSH_FIRST(f);  // not the next bytes (a frame written again in place)
    if (g->bytes.empty()) g->start = offset;
    const auto* p = static_cast<const char*>(data);
    g->bytes.insert(g->bytes.end(), p, p + amount);
    t_holding = f;
    if (is_commit_frame_header(data, amount)) {
        g->commit_page_next = true;
        return SQLITE_OK;
    }
    if (g->commit_page_next) {
        // The commit frame is complete: its write makes them all, and whatever the commit still
        // writes (headers rewritten, padding) goes straight through, so that nothing is left
        // gathered when SQLite publishes the commit to its readers.
        t_through = true;
        return make_writes(f);
    }
    if (g->bytes.size() >= MAX_GATHERED) return make_writes(f);
    return SQLITE_OK;
}

int io_truncate(sqlite3_file* file, sqlite3_int64 size) {
    LayerFile* f = layer(file);
    LAYER_FLUSH_FIRST(f);
    return real_io(f)->xTruncate(f->real, size);
}

int io_sync(sqlite3_file* file, int flags) {
    LayerFile* f = layer(file);
    LAYER_FLUSH_FIRST(f);
    return real_io(f)->xSync(f->real, flags);
}

int io_file_size(sqlite3_file* file, sqlite3_int64* size) {
    LayerFile* f = layer(file);
    LAYER_FLUSH_FIRST(f);
    return real_io(f)->xFileSize(f->real, size);
}

int io_lock(sqlite3_file* file, int level) {
    LayerFile* f = layer(file);
    LAYER_FLUSH_FIRST(f);
    return real_io(f)->xLock(f->real, level);
}

int io_unlock(sqlite3_file* file, int level) {
    LayerFile* f = layer(file);
    LAYER_FLUSH_FIRST(f);
    return real_io(f)->xUnlock(f->real, level);
}

int io_check_reserved_lock(sqlite3_file* file, int* out) {
    LayerFile* f = layer(file);
    return real_io(f)->xCheckReservedLock(f->real, out);
}

int io_file_control(sqlite3_file* file, int op, void* arg) {
    LayerFile* f = layer(file);
    LAYER_FLUSH_FIRST(f);
    return real_io(f)->xFileControl(f->real, op, arg);
}

int io_sector_size(sqlite3_file* file) {
    LayerFile* f = layer(file);
    return real_io(f)->xSectorSize(f->real);
}

int io_device_characteristics(sqlite3_file* file) {
    LayerFile* f = layer(file);
    return real_io(f)->xDeviceCharacteristics(f->real);
}

int io_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    LayerFile* f = layer(file);
    return real_io(f)->xShmMap(f->real, region, size, extend, out);
}

int io_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    LayerFile* f = layer(file);
    return real_io(f)->xShmLock(f->real, offset, n, flags);
}

void io_shm_barrier(sqlite3_file* file) {
    LayerFile* f = layer(file);
    // SQLite passes this barrier before it publishes a commit to its readers: nothing may still
    // be gathered then. Never the case (the commit frame's write made them); kept as a guard.
    if (t_holding) make_writes(t_holding);
    real_io(f)->xShmBarrier(f->real);
}

int io_shm_unmap(sqlite3_file* file, int delete_flag) {
    LayerFile* f = layer(file);
    return real_io(f)->xShmUnmap(f->real, delete_flag);
}

int io_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    LayerFile* f = layer(file);
    LAYER_FLUSH_FIRST(f);
    return real_io(f)->xFetch(f->real, offset, amount, out);
}

int io_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
    LayerFile* f = layer(file);
    return real_io(f)->xUnfetch(f->real, offset, p);
}

/// The layer's methods for a file whose own methods are of `version` (1 to 3): SQLite asks a
/// file's methods for what their version offers, so the layer offers no more than the file.
const sqlite3_io_methods* io_methods(int version) {
    static const sqlite3_io_methods v[3] = {
        {1, io_close, io_read, io_write, io_truncate, io_sync, io_file_size, io_lock, io_unlock,
         io_check_reserved_lock, io_file_control, io_sector_size, io_device_characteristics,
         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {2, io_close, io_read, io_write, io_truncate, io_sync, io_file_size, io_lock, io_unlock,
         io_check_reserved_lock, io_file_control, io_sector_size, io_device_characteristics,
         io_shm_map, io_shm_lock, io_shm_barrier, io_shm_unmap, nullptr, nullptr},
        {3, io_close, io_read, io_write, io_truncate, io_sync, io_file_size, io_lock, io_unlock,
         io_check_reserved_lock, io_file_control, io_sector_size, io_device_characteristics,
         io_shm_map, io_shm_lock, io_shm_barrier, io_shm_unmap, io_fetch, io_unfetch},
    };
    if (version < 1) version = 1;
    if (version > 3) version = 3;
    return &v[version - 1];
}

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    LayerFile* f = layer(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + REAL_OFFSET);
    f->gathered = nullptr;
    int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
    if (!f->real->pMethods) return rc;  // nothing was opened, nothing is to be closed
    if (flags & SQLITE_OPEN_WAL) {
        f->gathered = new (std::nothrow) Gathered;  // without one, its writes go straight through
    }
    f->base.pMethods = io_methods(f->real->pMethods->iVersion);
    return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return g_real->xDelete(g_real, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) {
    return g_real->xDlOpen(g_real, name);
}
void vfs_dl_error(sqlite3_vfs*, int n, char* out) {
    g_real->xDlError(g_real, n, out);
}
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_real->xDlSym(g_real, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) {
    g_real->xDlClose(g_real, handle);
}
int vfs_randomness(sqlite3_vfs*, int n, char* out) {
    return g_real->xRandomness(g_real, n, out);
}
int vfs_sleep(sqlite3_vfs*, int micros) {
    return g_real->xSleep(g_real, micros);
}
int vfs_current_time(sqlite3_vfs*, double* out) {
    return g_real->xCurrentTime(g_real, out);
}
int vfs_get_last_error(sqlite3_vfs*, int n, char* out) {
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return g_real->xCurrentTimeInt64(g_real, out);
}
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
    return g_real->xSetSystemCall(g_real, name, p);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
    return g_real->xGetSystemCall(g_real, name);
}
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) {
    return g_real->xNextSystemCall(g_real, name);
}

const char* register_layer() {
    static sqlite3_vfs layer_vfs;
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real || real->iVersion < 2) return nullptr;
    g_real = real;
    layer_vfs = sqlite3_vfs{};
    layer_vfs.iVersion = real->iVersion >= 3 ? 3 : 2;
    layer_vfs.szOsFile = static_cast<int>(REAL_OFFSET) + real->szOsFile;
    layer_vfs.mxPathname = real->mxPathname;
    layer_vfs.zName = "store-gathered-log";
    layer_vfs.xOpen = vfs_open;
    layer_vfs.xDelete = vfs_delete;
    layer_vfs.xAccess = vfs_access;
    layer_vfs.xFullPathname = vfs_full_pathname;
    layer_vfs.xDlOpen = real->xDlOpen ? vfs_dl_open : nullptr;
    layer_vfs.xDlError = real->xDlError ? vfs_dl_error : nullptr;
    layer_vfs.xDlSym = real->xDlSym ? vfs_dl_sym : nullptr;
    layer_vfs.xDlClose = real->xDlClose ? vfs_dl_close : nullptr;
    layer_vfs.xRandomness = vfs_randomness;
    layer_vfs.xSleep = vfs_sleep;
    layer_vfs.xCurrentTime = vfs_current_time;
    layer_vfs.xGetLastError = vfs_get_last_error;
    layer_vfs.xCurrentTimeInt64 = real->xCurrentTimeInt64 ? vfs_current_time_int64 : nullptr;
    if (layer_vfs.iVersion >= 3) {
        layer_vfs.xSetSystemCall = real->xSetSystemCall ? vfs_set_system_call : nullptr;
        layer_vfs.xGetSystemCall = real->xGetSystemCall ? vfs_get_system_call : nullptr;
        layer_vfs.xNextSystemCall = real->xNextSystemCall ? vfs_next_system_call : nullptr;
    }
    if (sqlite3_vfs_register(&layer_vfs, 0) != SQLITE_OK) return nullptr;
    return layer_vfs.zName;
}

}  // namespace

const char* use_wal_writes() {
    static const char* name = register_layer();
    return name;
}

GatheredCommit::GatheredCommit() {
    ++t_gathering;
}

GatheredCommit::~GatheredCommit() {
    if (--t_gathering > 0) return;
    t_through = false;
    // Left only by a commit that failed before its last frame: frames past the log's committed
    // end, which no reader takes and the next commit writes over. Made rather than dropped, so
    // that no write SQLite was told is done goes missing.
    if (t_holding) make_writes(t_holding);
}

}  // namespace tollvane::store::detail
