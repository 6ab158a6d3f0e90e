// The store lock and the state document. One recursive mutex serialises this process's threads;
// the outermost section of a thread holds one IMMEDIATE transaction on that thread's connection,
// which the other process's sections wait for.
//
// Loading keeps a snapshot of the rows it read, so that saving writes only the rows whose text
// changed (a charge rewrites one agent and the settings, not every agent) and keys whose clear
// text did not change keep their protected form instead of being encrypted again.
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/system_paths.hpp"
#include "common/thread_slot.hpp"
#include "store/internal.hpp"
#include "store/secrets.hpp"
#include "store/wal_index.hpp"
#include "store/wal_writes.hpp"

namespace tollvane::store {
namespace detail {
namespace {

/// One parsed agent row: its text, the record with the key in clear, and the key's two forms.
struct AgentRow {
    std::string data;
    json record;
    std::optional<std::string> protected_key;
    std::optional<std::string> clear_key;
    bool key_in_clear = false;  // stored by an earlier version without protection
};

/// One meta row: its text and, when it parsed, its value.
struct MetaRow {
    std::string text;
    json value;
    bool ok = false;
};

struct SnapshotRow {
    std::string id;
    std::optional<std::int64_t> pos;
    std::shared_ptr<const AgentRow> row;  // null when the row did not parse
};

struct Snapshot {
    bool valid = false;
    std::unordered_map<std::string, std::shared_ptr<const MetaRow>> meta;
    std::vector<SnapshotRow> agents;
    void clear() {
        valid = false;
        meta.clear();
        agents.clear();
    }
};

struct LockState {
    std::recursive_mutex threads;
    int depth = 0;
    Connection* con = nullptr;
    std::optional<StoreError> load_error;  // a failed read in this section; saving must fail
    int changes_at_begin = 0;              // sqlite3_total_changes when the section began
    Snapshot snap;
    // Rows parsed in earlier sections, by agent id: reused while their text is unchanged.
    std::unordered_map<std::string, std::shared_ptr<const AgentRow>> parsed;
    std::unordered_map<std::string, std::shared_ptr<const MetaRow>> parsed_meta;
    // What the open section's commit hands to the snapshot readers (publish_charge_rows), with
    // the log index header as the section found it; nothing for other sections.
    std::shared_ptr<CommittedRows> published;
};

thread_local int t_depth = 0;  // the calling thread's nesting depth in the store lock

LockState& state() {
    static auto* s = new LockState;  // never destroyed: threads may still run at exit
    return *s;
}

std::string id_text(const json& v) {
    return v.is_string() ? v.get<std::string>() : dump_json(v);
}

std::shared_ptr<const AgentRow> parse_agent_row(LockState& s, const std::string& id,
                                                std::string_view data) {
    if (auto it = s.parsed.find(id); it != s.parsed.end() && it->second->data == data)
        return it->second;
    json rec = parse_json_or_discarded(data);
    if (rec.is_discarded() || !rec.is_object()) return nullptr;
    auto row = std::make_shared<AgentRow>();
    row->data = std::string(data);
    if (auto k = rec.find("api_key"); k != rec.end() && k->is_string()) {
        row->protected_key = k->get<std::string>();
        row->key_in_clear = !is_protected(*row->protected_key);
        *k = unprotect(*row->protected_key);
        row->clear_key = k->get<std::string>();
    }
    row->record = std::move(rec);
    s.parsed[id] = row;
    return row;
}

std::shared_ptr<const MetaRow> parse_meta_row(LockState& s, const std::string& key,
                                              std::string_view text) {
    if (auto it = s.parsed_meta.find(key); it != s.parsed_meta.end() && it->second->text == text)
        return it->second;
    auto row = std::make_shared<MetaRow>();
    row->text = std::string(text);
    row->value = parse_json_or_discarded(text);
    row->ok = !row->value.is_discarded();
    s.parsed_meta[key] = row;
    return row;
}

json sane_settings(json v) {
    return v.is_object() ? std::move(v) : default_settings();
}

void fail_load(LockState& s, const StoreError& e) {
    s.load_error = e;
    s.snap.clear();
    quarantine_corrupt();
}

/// The log index header of the database at `db` as the calling thread sees it: one view a
/// thread, for the commit's hand-over and the log's room alike.
struct ThreadIndex {
    WalIndexView view;
};
bool read_index(const std::filesystem::path& db, unsigned char (&out)[WalIndexView::HEADER]) {
    static ThreadSlot<ThreadIndex> slot;
    return slot.get().view.read(db, out);
}

/// The header's change counter, which every write of the header raises by one.
std::uint32_t index_changes(const unsigned char (&header)[WalIndexView::HEADER]) {
    std::uint32_t n = 0;
    std::memcpy(&n, header + 8, sizeof n);
    return n;
}

/// Publishes a committed section's rows; `pre` is the header read just before its COMMIT.
/// The header after must be the next one: a commit of another connection since (of the other
/// process, say) may have changed any row, and then nothing is published.
void publish_section(std::shared_ptr<CommittedRows> rows,
                     const unsigned char (&pre)[WalIndexView::HEADER]) {
    unsigned char after[WalIndexView::HEADER];
    if (!read_index(path_from_utf8(rows->path), after) ||
        index_changes(after) != index_changes(pre) + 1)
        return;
    if (std::memcmp(pre, rows->before, sizeof pre) != 0) {
        // Changed under the section's write lock before its commit: the log was started afresh
        // (after a checkpoint had copied all of it), which changes no row.
        if (index_changes(pre) != index_changes(rows->before) + 1) return;
        auto restart = std::make_shared<CommittedRows>();
        restart->path = rows->path;
        std::memcpy(restart->before, rows->before, sizeof pre);
        std::memcpy(restart->after, pre, sizeof pre);
        publish_commit(std::move(restart));
        std::memcpy(rows->before, pre, sizeof pre);
    }
    std::memcpy(rows->after, after, sizeof after);
    publish_commit(std::move(rows));
}

}  // namespace

bool in_section() {
    return t_depth > 0;
}

std::unique_lock<std::recursive_mutex> hold_store_lock() {
    if constexpr (CLOSE_MOVED_CONNECTIONS) return std::unique_lock(state().threads);
    return {};
}

Connection& section_connection() {
    auto& s = state();
    if (!s.con) throw StoreError("no store section is open", -1);
    return *s.con;
}

void enter_lock() {
    auto& s = state();
    s.threads.lock();
    ++t_depth;
    if (++s.depth > 1) return;
    try {
        for (int attempt = 0;; ++attempt) {
            Connection& con = db();
            Stmt(con, "BEGIN IMMEDIATE").run();
            // With the write lock held the file cannot move under us; if it moved before, this
            // connection belongs to a parked file and a fresh one is opened at the database path.
            if (same_file(con) || attempt >= 2) {
                s.con = &con;
                break;
            }
            con.exec_quietly("ROLLBACK");
            forget_connection(con);
        }
        s.load_error.reset();
        s.snap.clear();
        s.published.reset();
        s.changes_at_begin = sqlite3_total_changes(s.con->handle());
    } catch (...) {
        s.depth = 0;
        t_depth = 0;
        s.con = nullptr;
        s.threads.unlock();
        throw;
    }
}

void leave_lock(bool failed) {
    auto& s = state();
    std::exception_ptr commit_error;
    std::shared_ptr<CommittedRows> published;
    unsigned char pre_commit[WalIndexView::HEADER];
    --t_depth;
    if (--s.depth == 0) {
        Connection* con = s.con;
        s.con = nullptr;
        published = std::move(s.published);
        if (con) {
            if (!failed && published) {
                // Outside the commit's own failure handling: a failed look only leaves the
                // readers to read the rows again.
                try {
                    if (!read_index(path_from_utf8(published->path), pre_commit)) published.reset();
                } catch (...) {
                    published.reset();
                }
            }
            if (!failed) {
                try {
                    GatheredCommit gathered;
                    Stmt(*con, "COMMIT").run();
                } catch (...) {
                    // A section that met a damaged file and answered from the defaults wrote
                    // nothing; its COMMIT meets the same damage, which it has already handled.
                    bool wrote = sqlite3_total_changes(con->handle()) != s.changes_at_begin;
                    if (!s.load_error || wrote) commit_error = std::current_exception();
                }
            }
            if (failed || commit_error || !sqlite3_get_autocommit(con->handle())) {
                con->exec_quietly("ROLLBACK");
                published.reset();
            }
        } else {
            published.reset();
        }
        s.snap.clear();
        s.load_error.reset();
    }
    s.threads.unlock();
    if (commit_error) std::rethrow_exception(commit_error);
    if (published) {
        try {
            publish_section(std::move(published), pre_commit);
        } catch (...) {
            // Unpublished, the readers read the rows again: slower, never wrong.
        }
    }
}

json load() {
    auto& s = state();
    json doc = default_config();
    if (s.load_error) return doc;
    Connection& con = section_connection();
    try {
        Snapshot snap;
        {
            Stmt m(con, "SELECT key, value FROM meta");
            while (m.step()) {
                std::string key(m.text(0));
                auto row = parse_meta_row(s, key, m.text(1));
                snap.meta[key] = row;
                if (!row->ok) continue;
                doc[key] = key == "settings" ? sane_settings(row->value) : row->value;
            }
        }
        json agents = json::array();
        {
            Stmt a(con, "SELECT id, pos, data FROM agents ORDER BY pos, rowid");
            while (a.step()) {
                SnapshotRow r;
                r.id = std::string(a.text(0));
                if (!a.is_null(1)) r.pos = a.int64(1);
                r.row = parse_agent_row(s, r.id, a.text(2));
                if (r.row) agents.push_back(r.row->record);
                snap.agents.push_back(std::move(r));
            }
        }
        doc["agents"] = std::move(agents);
        snap.valid = true;
        s.snap = std::move(snap);
    } catch (const StoreError& e) {
        fail_load(s, e);
        doc = default_config();
    }
    doc["logs"] = json::array();
    return doc;
}

json load_settings() {
    auto& s = state();
    if (s.load_error) return default_settings();
    try {
        Stmt m(section_connection(), "SELECT value FROM meta WHERE key = 'settings'");
        if (!m.step()) return default_settings();
        auto row = parse_meta_row(s, "settings", m.text(0));
        return row->ok ? sane_settings(row->value) : default_settings();
    } catch (const StoreError& e) {
        fail_load(s, e);
        return default_settings();
    }
}

std::optional<json> load_agent(const std::string& agent_id) {
    auto& s = state();
    if (s.load_error) return std::nullopt;
    try {
        Stmt a(section_connection(), "SELECT data FROM agents WHERE id = ?");
        a.bind(1, agent_id);
        if (!a.step()) return std::nullopt;
        auto row = parse_agent_row(s, agent_id, a.text(0));
        if (!row) return std::nullopt;
        return row->record;
    } catch (const StoreError& e) {
        fail_load(s, e);
        return std::nullopt;
    }
}

void save(const json& doc, bool force) {
    auto& s = state();
    if (s.load_error) throw *s.load_error;  // never write defaults over a file that failed to read
    s.published.reset();                    // it may write any row
    Connection& con = section_connection();
    const Snapshot& snap = s.snap;
    const bool skip_unchanged = snap.valid && !force;

    for (const char* key : {"settings", "custom_pricing"}) {
        auto it = doc.find(key);
        if (it == doc.end()) continue;
        std::shared_ptr<const MetaRow> old;
        if (skip_unchanged)
            if (auto o = snap.meta.find(key); o != snap.meta.end()) old = o->second;
        if (old && old->ok && old->value == *it) continue;
        std::string text = dump_json(*it);
        if (old && old->text == text) continue;
        // An update in place touches fewer pages than a replace, which deletes and re-inserts.
        Stmt(con, "UPDATE meta SET value = ? WHERE key = ?").bind(1, text).bind(2, key).run();
        if (sqlite3_changes(con.handle()) == 0)
            Stmt(con, "INSERT INTO meta(key, value) VALUES(?, ?)").bind(1, key).bind(2, text).run();
        auto row = std::make_shared<MetaRow>();
        row->text = std::move(text);
        row->value = *it;
        row->ok = true;
        s.parsed_meta[key] = std::move(row);
    }

    std::unordered_map<std::string, const SnapshotRow*> before;
    if (snap.valid)
        for (const auto& r : snap.agents) before.emplace(r.id, &r);
    std::unordered_set<std::string> kept;
    std::vector<std::pair<std::string, std::shared_ptr<AgentRow>>> written;
    std::int64_t pos = 0;
    static const json kNoAgents = json::array();
    auto agents_it = doc.find("agents");
    const json& agents = agents_it != doc.end() && agents_it->is_array() ? *agents_it : kNoAgents;
    for (const json& rec : agents) {
        std::int64_t my_pos = pos++;
        if (!rec.is_object()) continue;
        std::string id = id_text(rec.contains("id") ? rec["id"] : json());
        kept.insert(id);
        const SnapshotRow* old = nullptr;
        if (auto b = before.find(id); b != before.end()) old = b->second;

        // The loaded record unchanged at its place: its stored text is still right.
        if (skip_unchanged && old && old->row && old->pos == my_pos && !old->row->key_in_clear &&
            old->row->record == rec)
            continue;
        auto row = std::make_shared<AgentRow>();
        row->record = rec;
        json stored = rec;
        if (auto k = stored.find("api_key"); k != stored.end() && k->is_string()) {
            row->clear_key = k->get<std::string>();
            if (old && old->row && old->row->clear_key == row->clear_key &&
                old->row->protected_key && is_protected(*old->row->protected_key))
                row->protected_key = old->row->protected_key;
            else
                row->protected_key = protect(*row->clear_key);
            *k = *row->protected_key;
        }
        row->data = dump_json(stored);
        if (skip_unchanged && old && old->row && old->pos == my_pos && old->row->data == row->data)
            continue;
        Stmt(con, "UPDATE agents SET pos = ?, data = ? WHERE id = ?")
            .bind(1, my_pos)
            .bind(2, row->data)
            .bind(3, id)
            .run();
        if (sqlite3_changes(con.handle()) == 0)
            Stmt(con, "INSERT INTO agents(id, pos, data) VALUES(?, ?, ?)")
                .bind(1, id)
                .bind(2, my_pos)
                .bind(3, row->data)
                .run();
        written.emplace_back(id, std::move(row));
    }

    std::vector<std::string> stale;
    if (snap.valid) {
        for (const auto& r : snap.agents)
            if (!kept.count(r.id)) stale.push_back(r.id);
    } else {
        Stmt ids(con, "SELECT id FROM agents");
        while (ids.step()) {
            std::string id(ids.text(0));
            if (!kept.count(id)) stale.push_back(std::move(id));
        }
    }
    for (const auto& id : stale) Stmt(con, "DELETE FROM agents WHERE id = ?").bind(1, id).run();

    for (auto& [id, row] : written) s.parsed[id] = std::move(row);
    for (const auto& id : stale) s.parsed.erase(id);
    // What was just written is no longer what was loaded.
    s.snap.clear();
}

ChargeRecord load_settings_for_charge() {
    auto& s = state();
    ChargeRecord v;
    if (s.load_error) return ChargeRecord{default_settings(), nullptr};
    try {
        Stmt m(section_connection(), "SELECT value FROM meta WHERE key = 'settings'");
        if (m.step()) {
            auto row = parse_meta_row(s, "settings", m.text(0));
            if (row->ok) v.value = sane_settings(row->value);
            v.row = row;
        }
    } catch (const StoreError& e) {
        fail_load(s, e);
        v = ChargeRecord{};
    }
    // The defaults only where no stored settings were read: built for every charge, they cost
    // more than the read itself.
    if (!v.value) v.value = default_settings();
    return v;
}

ChargeRecord load_agent_for_charge(const std::string& agent_id) {
    auto& s = state();
    ChargeRecord v;
    if (s.load_error) return v;
    try {
        Stmt a(section_connection(), "SELECT data FROM agents WHERE id = ?");
        a.bind(1, agent_id);
        if (a.step()) {
            if (auto row = parse_agent_row(s, agent_id, a.text(0))) {
                v.value = row->record;
                v.row = row;
            }
        }
    } catch (const StoreError& e) {
        fail_load(s, e);
        v = ChargeRecord{};
    }
    return v;
}

void save_settings_for_charge(const ChargeRecord& before, const json& settings) {
    auto& s = state();
    if (s.load_error) throw *s.load_error;
    Connection& con = section_connection();
    auto old = std::static_pointer_cast<const MetaRow>(before.row);
    if (old && old->ok && old->value == settings) return;
    std::string text = dump_json(settings);
    if (old && old->text == text) return;
    Stmt(con, "UPDATE meta SET value = ? WHERE key = 'settings'").bind(1, text).run();
    if (sqlite3_changes(con.handle()) == 0)
        Stmt(con, "INSERT INTO meta(key, value) VALUES('settings', ?)").bind(1, text).run();
    auto row = std::make_shared<MetaRow>();
    row->text = std::move(text);
    row->value = settings;
    row->ok = true;
    if (s.published) s.published->settings = CommittedRows::Row{{}, row->text, {row, &row->value}};
    s.parsed_meta["settings"] = std::move(row);
}

void save_agent_for_charge(const ChargeRecord& before, const std::string& agent_id, json agent) {
    auto& s = state();
    if (s.load_error) throw *s.load_error;
    Connection& con = section_connection();
    auto old = std::static_pointer_cast<const AgentRow>(before.row);
    if (!old) return;
    if (!old->key_in_clear && old->record == agent) return;
    auto row = std::make_shared<AgentRow>();
    json stored = agent;
    row->record = std::move(agent);
    if (auto k = stored.find("api_key"); k != stored.end() && k->is_string()) {
        row->clear_key = k->get<std::string>();
        row->protected_key = old->clear_key == row->clear_key && old->protected_key &&
                                     is_protected(*old->protected_key)
                                 ? old->protected_key
                                 : std::optional<std::string>(protect(*row->clear_key));
        *k = *row->protected_key;
    }
    row->data = dump_json(stored);
    Stmt(con, "UPDATE agents SET data = ? WHERE id = ?")
        .bind_static(1, row->data)
        .bind_static(2, agent_id)
        .run();
    if (s.published && sqlite3_changes(con.handle()) == 1)
        s.published->agents.push_back({agent_id, row->data, {row, &row->record}});
    s.parsed[agent_id] = std::move(row);
}

void publish_charge_rows() {
    auto& s = state();
    if (s.depth != 1 || !s.con) return;
    try {
        auto rows = std::make_shared<CommittedRows>();
        rows->path = s.con->path();
        if (read_index(path_from_utf8(rows->path), rows->before)) s.published = std::move(rows);
    } catch (...) {
        // Nothing is handed over: the charges go on, and the readers read the rows again.
    }
}

}  // namespace detail

namespace {

// A charge appends its changed pages (the log row, its five index entries, the id counter, the
// agent and the settings: about ten) as frames at the end of the write-ahead log. The probe
// makes room for far more than that, so that a probe that succeeds leaves room for the charges of
// the calls it lets through.
constexpr std::int64_t PROBE_PAGES = 320;
// Below this much room beyond the log's write position, the next charges may need new disk space:
// the calls already let through, a dozen at once, must still find room for their charges.
constexpr std::int64_t LOW_ROOM_FRAMES = 128;
constexpr std::int64_t WAL_HEADER = 32;
constexpr std::int64_t FRAME_HEADER = 24;

/// Ends the probe's section with a rollback.
struct RollBack {};

/// How many frames fit between the log's write position and the end of the log file, without new
/// disk space: read from the log's size and its index header. Nothing when the index cannot be
/// read or a writer is changing it. The size is looked up again only once the header changed.
struct Room {
    unsigned char seen[detail::WalIndexView::HEADER] = {};
    std::optional<std::int64_t> frames;
};
// A probe lengthens the log without a commit, which leaves the header as it was: it forgets the
// room it knew. Another thread's probe leaves this one knowing less room than there is, which
// costs at most a probe more.
Room& thread_room() {
    static ThreadSlot<Room> slot;
    return slot.get();
}

/// Where the log's committed frames end, and the size of one frame, from its index header.
struct LogGeometry {
    std::int64_t end = 0;
    std::int64_t frame_size = 0;
};
std::optional<LogGeometry> log_geometry(const unsigned char (&hdr)[detail::WalIndexView::HEADER]) {
    std::uint32_t version = 0, frames = 0;
    std::uint16_t page = 0;
    std::memcpy(&version, hdr, 4);
    std::memcpy(&page, hdr + 14, 2);
    std::memcpy(&frames, hdr + 16, 4);
    if (version != 3007000) return std::nullopt;
    const std::int64_t frame_size = (page == 1 ? 65536 : page) + FRAME_HEADER;
    if (frame_size < 512 + FRAME_HEADER) return std::nullopt;
    return LogGeometry{WAL_HEADER + frames * frame_size, frame_size};
}

std::filesystem::path log_file(const std::filesystem::path& db) {
    std::filesystem::path wal = db;
    wal += "-wal";
    return wal;
}

std::optional<std::int64_t> wal_room_frames(const std::filesystem::path& db) {
    Room& cache = thread_room();
    unsigned char hdr[detail::WalIndexView::HEADER];
    if (!detail::read_index(db, hdr)) return std::nullopt;
    if (cache.frames && std::memcmp(hdr, cache.seen, sizeof hdr) == 0) return cache.frames;
    const auto log = log_geometry(hdr);
    if (!log) return std::nullopt;
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_file(db), ec);
    if (ec) return 0;
    std::memcpy(cache.seen, hdr, sizeof hdr);
    cache.frames = (static_cast<std::int64_t>(size) - log->end) / log->frame_size;
    return cache.frames;
}

/// The probe's room for the charges after it, allocated beyond the log's committed end without
/// writing it: false where that cannot be done (the padding row makes the room then). Raises
/// what stops the allocation, as a write it stands for would fail.
bool reserve_log_room(const std::filesystem::path& db) {
    unsigned char hdr[detail::WalIndexView::HEADER];
    if (!detail::read_index(db, hdr)) return false;
    const auto log = log_geometry(hdr);
    if (!log) return false;
    switch (detail::reserve_space(log_file(db), log->end, PROBE_PAGES * log->frame_size)) {
        case detail::Reserved::done:
            return true;
        case detail::Reserved::unsupported:
            return false;
        case detail::Reserved::no_space:
            throw StoreError("write probe: no disk space for the write-ahead log", SQLITE_FULL);
        case detail::Reserved::failed:
            break;
    }
    throw StoreError("write probe: cannot allocate space for the write-ahead log", SQLITE_IOERR);
}

}  // namespace

// A charge needs new space in the write-ahead log, never in the database file (which grows only
// when a checkpoint copies pages into it, and a failed checkpoint fails no commit). Rewriting
// unchanged rows proves nothing: SQLite leaves identical pages clean and writes no frame. So the
// probe makes the writes a charge makes (a log row among them) and pushes every changed page into
// the log at its current write position (sqlite3_db_cacheflush writes them as frames that are not
// yet committed); a full disk fails exactly there, as it fails a charge. Room for the charges
// after it is allocated beyond the log's end; where the system cannot allocate without writing,
// the log row is a large padding row instead, which costs some milliseconds. The section is then
// rolled back, which rewinds the log's write position: the next charges write their frames over
// space the probe has just allocated, and nothing the probe wrote stays.
void probe_write() {
    thread_room().frames.reset();
    try {
        detail::locked([] {
            if (detail::state().depth != 1)
                throw StoreError("the write probe must not run inside a store section", -1);
            detail::save(detail::load(), true);
            detail::Connection& con = detail::section_connection();
            // The log row a charge adds, as padding where the room could not be allocated.
            std::int64_t padding = 0;
            if (!reserve_log_room(path_from_utf8(con.path()))) {
                std::int64_t page_size = 4096;
                {
                    detail::Stmt ps(con, "PRAGMA page_size");
                    if (ps.step()) page_size = ps.int64(0);
                }
                padding = PROBE_PAGES * page_size;
            }
            detail::Stmt(con, "INSERT INTO logs(data, cost) VALUES(zeroblob(?), 0)")
                .bind(1, padding)
                .run();
            int rc = sqlite3_db_cacheflush(con.handle());
            if (rc != SQLITE_OK) detail::throw_code(rc, "write probe");
            throw RollBack{};
        });
    } catch (const RollBack&) {
    }
}

bool has_charge_room() {
    auto room = wal_room_frames(db_path());
    return room && *room >= LOW_ROOM_FRAMES;
}

void ensure_charge_room() {
    if (!has_charge_room()) probe_write();
}

}  // namespace tollvane::store
