// Reads for the request path without a write transaction: each thread keeps the agent rows,
// the settings and the custom prices it last read on a read connection of its own, and asks
// SQLite in one read transaction whether any other connection has committed since (PRAGMA
// data_version, which changes with the commits of this process's other connections and of the
// other process alike; the thread's own section connection is another connection). While nothing
// changed, a read costs that one transaction; after a change the rows kept are read again in it,
// and parsed again only when their text differs.
//
// A thread inside a store section never reads here: its section may hold writes that are not
// committed yet, and the locked paths read them.
#include <unordered_map>

#include "common/thread_slot.hpp"
#include "store/internal.hpp"
#include "store/secrets.hpp"

namespace tollvane::store::detail {
namespace {

struct Row {
    bool checked = false;  // read since the last change
    bool present = false;
    std::string text;
    std::optional<json> value;  // parsed; nothing when the text is not a usable record
    // An agent's key as stored and in clear: a row rewritten by a charge keeps its key, which
    // is then not decrypted again.
    std::optional<std::string> stored_key, clear_key;
};

struct ThreadSnapshot {
    Connection* con = nullptr;
    std::uint64_t generation = 0;
    std::int64_t version = -1;
    Row settings;
    std::unordered_map<std::string, Row> agents;
    bool pricing_checked = false;
    std::optional<std::int64_t> pricing_version;
    std::shared_ptr<const json> pricing;

    void forget() {
        version = -1;
        settings = Row{};
        agents.clear();
        pricing_checked = false;
        pricing_version.reset();
        pricing.reset();
    }
    void changed() {
        settings.checked = false;
        for (auto& [id, row] : agents) row.checked = false;
        pricing_checked = false;
    }
};
ThreadSnapshot& snap() {
    static ThreadSlot<ThreadSnapshot> slot;
    return slot.get();
}

/// A read transaction on the thread's read connection: every read inside takes the one read
/// lock and the one look at the log, instead of one each. Ended when it goes out of scope.
class ReadTransaction {
  public:
    explicit ReadTransaction(Connection& con) : con_(con) {
        Stmt(con_, "BEGIN").run();
        open_ = true;
    }
    ~ReadTransaction() { end(); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    void end() noexcept {
        if (!open_) return;
        open_ = false;
        try {
            Stmt(con_, "COMMIT").run();  // it wrote nothing: ends the read
        } catch (...) {
            con_.exec_quietly("ROLLBACK");
        }
    }

  private:
    Connection& con_;
    bool open_ = false;
};

/// With rows kept for at most this many agents, a change reads them all again at once; with more,
/// each is read again when it is asked for.
constexpr std::size_t EAGER_AGENTS = 16;

std::optional<json> parse_agent(const std::string& text, Row& row);
std::optional<json> parse_settings(const std::string& text, Row& row);
template <class Parse>
void refresh(Row& row, Stmt& stmt, Parse parse);
template <class Parse>
void take_text(Row& row, std::string_view text, Parse parse);

/// After a change, in the transaction that read the version: the settings and the agents kept,
/// and whether the custom prices kept are still those of the current version. A request reads
/// them all, one after the other; read here, they cost one transaction instead of one each.
void refresh_kept(ThreadSnapshot& t_snap, Connection& con) {
    {
        Stmt m(con, "SELECT value FROM meta WHERE key = 'settings'");
        refresh(t_snap.settings, m, parse_settings);
    }
    if (t_snap.agents.size() <= EAGER_AGENTS) {
        for (auto& [id, row] : t_snap.agents) {
            Stmt a(con, "SELECT data FROM agents WHERE id = ?");
            a.bind(1, id);
            refresh(row, a, parse_agent);
        }
    }
    if (t_snap.pricing && t_snap.pricing_version == pricing_version(con))
        t_snap.pricing_checked = true;
}

/// The thread's read connection with the snapshot brought up to date, with the read transaction
/// `read` open on it for the caller's reads; nothing when the locked path must answer.
Connection* current(std::optional<ReadTransaction>& read) {
    ThreadSnapshot& t_snap = snap();
    Connection& con = read_db();
    read.emplace(con);
    std::int64_t version;
    {
        Stmt v(con, "PRAGMA data_version");
        if (!v.step()) return nullptr;
        version = v.int64(0);
    }
    if (t_snap.con != &con || t_snap.generation != con.generation) {
        t_snap.forget();
        t_snap.con = &con;
        t_snap.generation = con.generation;
    } else if (t_snap.version != version) {
        t_snap.changed();
        refresh_kept(t_snap, con);
    }
    t_snap.version = version;
    return &con;
}

/// Brings `row` up to date from the first column of `stmt`'s first row; `parse` turns a new text
/// into its value.
template <class Parse>
void refresh(Row& row, Stmt& stmt, Parse parse) {
    if (!stmt.step()) {
        row = Row{};
    } else {
        take_text(row, stmt.text(0), parse);
    }
    row.checked = true;
}

/// Makes `text` the row's text; `parse` turns a new text into its value.
template <class Parse>
void take_text(Row& row, std::string_view text, Parse parse) {
    if (row.present && row.text == text) return;
    row.present = true;
    row.text = std::string(text);
    row.value = parse(row.text, row);
}

std::optional<json> parse_agent(const std::string& text, Row& row) {
    json rec = parse_json_or_discarded(text);
    if (rec.is_discarded() || !rec.is_object()) return std::nullopt;
    if (auto k = rec.find("api_key"); k != rec.end() && k->is_string()) {
        const auto& stored = k->get_ref<const std::string&>();
        if (row.stored_key != stored) {
            row.clear_key = unprotect(stored);
            row.stored_key = stored;
        }
        *k = *row.clear_key;
    }
    return rec;
}

std::optional<json> parse_settings(const std::string& text, Row&) {
    json v = parse_json_or_discarded(text);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

/// Runs `read` on this thread's snapshot connection; nothing when there is none (or inside a
/// store section) or the read fails, and the locked path then meets the failure and handles it.
template <class Read>
auto read_snapshot(Read read)
    -> std::optional<decltype(read(std::declval<ThreadSnapshot&>(), std::declval<Connection&>()))> {
    // Damage seen and not yet seen to: the locked path sets the file aside, or fails.
    if (in_section() || damage_seen()) return std::nullopt;
    ThreadSnapshot& t_snap = snap();
    try {
        std::optional<ReadTransaction> transaction;
        Connection* con = current(transaction);
        if (!con) return std::nullopt;
        return read(t_snap, *con);
    } catch (const StoreError&) {
        t_snap.forget();
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::optional<json>> snapshot_agent(const std::string& agent_id) {
    return read_snapshot([&](ThreadSnapshot& t_snap, Connection& con) {
        Row& row = t_snap.agents[agent_id];
        if (!row.checked) {
            Stmt a(con, "SELECT data FROM agents WHERE id = ?");
            a.bind(1, agent_id);
            refresh(row, a, parse_agent);
        }
        return row.value;
    });
}

std::optional<json> snapshot_settings() {
    return read_snapshot([](ThreadSnapshot& t_snap, Connection& con) {
        Row& row = t_snap.settings;
        if (!row.checked) {
            Stmt m(con, "SELECT value FROM meta WHERE key = 'settings'");
            refresh(row, m, parse_settings);
        }
        return row.value ? *row.value : default_settings();
    });
}

std::shared_ptr<const json> snapshot_custom_pricing(
    const std::function<std::shared_ptr<const json>()>& locked_read) {
    if (in_section() || damage_seen()) return locked_read();
    ThreadSnapshot& t_snap = snap();
    std::optional<std::int64_t> version;
    {
        try {
            std::optional<ReadTransaction> transaction;
            Connection* con = current(transaction);
            if (con) {
                if (t_snap.pricing_checked && t_snap.pricing) return t_snap.pricing;
                version = pricing_version(*con);
            }
        } catch (const StoreError&) {
            t_snap.forget();
        }
    }  // released before the locked read, which takes the store lock
    if (version && t_snap.pricing && t_snap.pricing_version == version) {
        t_snap.pricing_checked = true;
        return t_snap.pricing;
    }
    // The locked read sees this version or a newer one: kept under this version, a newer map
    // is read again at the next change, never an older map kept as current.
    auto map = locked_read();
    t_snap.pricing = map;
    t_snap.pricing_version = version;
    t_snap.pricing_checked = version.has_value();
    return map;
}

}  // namespace tollvane::store::detail
