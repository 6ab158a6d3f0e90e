// The store lock and the state document. One recursive mutex serialises this process's threads;
// the outermost section of a thread holds one IMMEDIATE transaction on that thread's connection,
// which the other process's sections wait for. Everything in LockState belongs to the thread
// inside the section (GUARDED_BY: the compiler checks it).
//
// Loading keeps a snapshot of the rows it read, so that saving writes only the rows whose text
// changed (a charge rewrites one agent and the settings, not every agent) and keys whose clear
// text did not change keep their protected form instead of being encrypted again.
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "store/internal.hpp"
#include "store/secrets.hpp"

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
    Connection* con GUARDED_BY(store_lock()) = nullptr;
    // A failed read in this section; saving must fail.
    std::optional<StoreError> load_error GUARDED_BY(store_lock());
    // sqlite3_total_changes when the section began.
    int changes_at_begin GUARDED_BY(store_lock()) = 0;
    Snapshot snap GUARDED_BY(store_lock());
    // Rows parsed in earlier sections, by agent id: reused while their text is unchanged.
    std::unordered_map<std::string, std::shared_ptr<const AgentRow>> parsed
        GUARDED_BY(store_lock());
    std::unordered_map<std::string, std::shared_ptr<const MetaRow>> parsed_meta
        GUARDED_BY(store_lock());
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
                                                std::string_view data) REQUIRES(store_lock()) {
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
                                              std::string_view text) REQUIRES(store_lock()) {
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

void fail_load(LockState& s, const StoreError& e) REQUIRES(store_lock()) {
    // Damage fails the operation (the section's end sets the file aside and refills it from a
    // backup): an answer from the defaults would be a store without agents or caps.
    if (is_damage(e.code())) throw e;
    s.load_error = e;
    s.snap.clear();
}

}  // namespace

StoreLock& store_lock() {
    static auto* lock = new StoreLock;  // never destroyed: threads may still run at exit
    return *lock;
}

void assert_held() {
    if (t_depth == 0) throw StoreError("no store section is open on this thread", -1);
}

bool in_section() {
    return t_depth > 0;
}

std::unique_lock<std::recursive_mutex> hold_store_lock() {
    return std::unique_lock(store_lock().native());
}

Connection& section_connection() {
    assert_held();
    auto& s = state();
    if (!s.con) throw StoreError("no store section is open", -1);
    return *s.con;
}

int section_depth() {
    return t_depth;
}

void enter_lock() {
    auto& s = state();
    store_lock().lock();
    if (++t_depth > 1) return;
    try {
        // Damage seen anywhere in this process (a read outside any section, the backups) is seen
        // to before anything more is read or written: until the store is sound again, every
        // section fails.
        if (damage_seen() && !repair_damaged_store())
            throw StoreError("the store is damaged and could not be set aside yet", SQLITE_CORRUPT);
        Connection& con = db();
        Stmt(con, "BEGIN IMMEDIATE").run();
        s.con = &con;
        s.load_error.reset();
        s.snap.clear();
        s.changes_at_begin = sqlite3_total_changes(s.con->handle());
    } catch (...) {
        t_depth = 0;
        s.con = nullptr;
        store_lock().unlock();
        throw;
    }
}

void leave_lock(bool failed) {
    auto& s = state();
    std::exception_ptr commit_error;
    if (--t_depth == 0) {
        Connection* con = s.con;
        s.con = nullptr;
        if (con) {
            if (!failed) {
                try {
                    Stmt(*con, "COMMIT").run();
                    if (sqlite3_total_changes(con->handle()) != s.changes_at_begin) note_commit();
                } catch (...) {
                    // A section that met a damaged file and answered from the defaults wrote
                    // nothing; its COMMIT meets the same damage, which it has already handled.
                    bool wrote = sqlite3_total_changes(con->handle()) != s.changes_at_begin;
                    if (!s.load_error || wrote) commit_error = std::current_exception();
                }
            }
            if (failed || commit_error || !sqlite3_get_autocommit(con->handle()))
                con->exec_quietly("ROLLBACK");
        }
        s.snap.clear();
        s.load_error.reset();
        // The section met damage (its error is on its way to the caller): the file is set aside
        // now, before another section reads from it.
        if (damage_seen()) {
            try {
                repair_damaged_store();
            } catch (...) {
                // The next section tries again, and fails closed until it succeeds.
            }
        }
    }
    store_lock().unlock();
    if (commit_error) std::rethrow_exception(commit_error);
}

json load() {
    assert_held();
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
    assert_held();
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
    assert_held();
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
    assert_held();
    auto& s = state();
    if (s.load_error) throw *s.load_error;  // never write defaults over a file that failed to read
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
    assert_held();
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
    assert_held();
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
    assert_held();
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
    s.parsed_meta["settings"] = std::move(row);
}

void save_agent_for_charge(const ChargeRecord& before, const std::string& agent_id, json agent) {
    assert_held();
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
    s.parsed[agent_id] = std::move(row);
}

}  // namespace detail
}  // namespace tollvane::store
