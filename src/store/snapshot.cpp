// Reads for the request path without a write transaction: each thread keeps the agent rows,
// the settings and the custom prices it last read on a read connection of its own, and asks
// SQLite whether any other connection has committed since (PRAGMA data_version, which counts
// the commits of this process's other connections and of the other process alike). While
// nothing changed, a read costs that one question; after a change each row is read again and
// parsed again only when its text differs. A change that is only this process's charges (the
// charging thread publishes what each of its commits wrote) is followed without a read: the rows
// it wrote are taken from it, and the others stayed as they were.
//
// A thread inside a store section never reads here: its section may hold writes that are not
// committed yet, and the locked paths read them.
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/system_paths.hpp"
#include "common/thread_slot.hpp"
#include "store/internal.hpp"
#include "store/secrets.hpp"
#include "store/wal_index.hpp"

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
    const Connection* con = nullptr;
    std::uint64_t generation = 0;
    std::int64_t version = -1;
    Row settings;
    std::unordered_map<std::string, Row> agents;
    bool pricing_checked = false;
    std::optional<std::int64_t> pricing_version;
    std::shared_ptr<const json> pricing;
    // The log index header as it was when `version` was read: unchanged, nothing was committed.
    WalIndexView index;
    unsigned char seen[WalIndexView::HEADER] = {};
    bool seen_ok = false;
    unsigned fast_reads = 0;

    void forget() {
        seen_ok = false;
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
/// lock and the one look at the log, instead of one each. Rolled back when not committed.
class ReadTransaction {
  public:
    explicit ReadTransaction(Connection& con) : con_(con) {
        con_.exec("BEGIN");
        open_ = true;
    }
    ~ReadTransaction() { end(); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    void end() noexcept {
        if (open_) con_.exec_quietly("ROLLBACK");
        open_ = false;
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
void take_row(Row& row, const CommittedRows::Row& committed);

/// The commits published last, newest at `next - 1`.
struct Published {
    std::mutex m;
    std::array<std::shared_ptr<const CommittedRows>, 32> commits;  // guarded by m
    std::size_t next = 0;                                          // guarded by m
};
Published& published() {
    static auto* p = new Published;  // never destroyed: threads may still read at exit
    return *p;
}

/// The published commits that lead from the header `from` to the header `to` of the database at
/// `path`, in order; false when some change in between is not among them.
bool commits_between(const std::string& path, const unsigned char* from, const unsigned char* to,
                     std::vector<std::shared_ptr<const CommittedRows>>& chain) {
    Published& p = published();
    std::lock_guard g(p.m);
    const unsigned char* at = from;
    for (std::size_t step = 0; step < p.commits.size(); ++step) {
        const std::shared_ptr<const CommittedRows>* found = nullptr;
        for (const auto& c : p.commits) {
            if (c && std::memcmp(c->before, at, WalIndexView::HEADER) == 0 && c->path == path) {
                found = &c;
                break;
            }
        }
        if (!found) return false;
        chain.push_back(*found);
        at = (*found)->after;
        if (std::memcmp(at, to, WalIndexView::HEADER) == 0) return true;
    }
    return false;
}

/// Brings the kept rows from the header last seen to `now` when only published commits came in
/// between; false when the rows must be read again.
bool follow_commits(ThreadSnapshot& t_snap, const Connection& con,
                    const unsigned char (&now)[WalIndexView::HEADER]) {
    std::vector<std::shared_ptr<const CommittedRows>> chain;
    if (!commits_between(con.path(), t_snap.seen, now, chain)) return false;
    for (const auto& commit : chain) {
        // A row not read since the last change is read when asked for; the others take the text.
        for (const auto& committed : commit->agents) {
            auto it = t_snap.agents.find(committed.id);
            if (it != t_snap.agents.end() && it->second.checked) take_row(it->second, committed);
        }
        if (commit->settings && t_snap.settings.checked) take_row(t_snap.settings, *commit->settings);
    }
    std::memcpy(t_snap.seen, now, sizeof now);
    return true;
}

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

/// The thread's read connection with the snapshot brought up to date, held in `use` for the
/// caller's reads; nothing when the locked path must answer (the database was moved away).
Connection* current(ConnectionUse& use) {
    ThreadSnapshot& t_snap = snap();
    Connection& con = read_db();
    use.hold(con);
    if (!con.is_open()) {
        // Closed by another thread since: its file was moved away.
        use.release();
        t_snap.forget();
        t_snap.con = nullptr;
        forget_connection(con);
        return nullptr;
    }
    unsigned char now[WalIndexView::HEADER];
    const bool now_ok = t_snap.index.read(path_from_utf8(con.path()), now);
    if (now_ok && t_snap.seen_ok && t_snap.con == &con && t_snap.generation == con.generation &&
        ++t_snap.fast_reads % 256 != 0) {
        // Nothing committed since, or only charges whose rows are at hand: the rows are current.
        if (std::memcmp(now, t_snap.seen, sizeof now) == 0) return &con;
        if (follow_commits(t_snap, con, now)) return &con;
    }
    ReadTransaction transaction(con);
    std::int64_t version;
    {
        Stmt v(con, "PRAGMA data_version");
        if (!v.step()) return nullptr;
        version = v.int64(0);
    }
    if (!same_file(con)) {
        // Moved away by a parking: a fresh read connection is opened at the next read.
        transaction.end();
        use.release();
        t_snap.forget();
        t_snap.con = nullptr;
        forget_connection(con);
        return nullptr;
    }
    if (t_snap.con != &con || t_snap.generation != con.generation) {
        t_snap.forget();
        t_snap.con = &con;
        t_snap.generation = con.generation;
    } else if (t_snap.version != version) {
        t_snap.changed();
        refresh_kept(t_snap, con);
    }
    transaction.end();
    t_snap.version = version;
    // Taken before the version was read: a commit after it changes the header.
    std::memcpy(t_snap.seen, now, sizeof now);
    t_snap.seen_ok = now_ok;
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

/// Makes a committed row's text and record the row's own, without parsing the text again. An
/// agent's key pair is left as it was: it still tells the key in clear of that stored form.
void take_row(Row& row, const CommittedRows::Row& committed) {
    if (row.present && row.text == committed.text) return;
    row.present = true;
    row.text = committed.text;
    row.value = *committed.value;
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
auto read_snapshot(Read read) -> std::optional<decltype(read(std::declval<ThreadSnapshot&>(),
                                                              std::declval<Connection&>()))> {
    if (in_section()) return std::nullopt;
    ThreadSnapshot& t_snap = snap();
    ConnectionUse use;
    try {
        Connection* con = current(use);
        if (!con) return std::nullopt;
        return read(t_snap, *con);
    } catch (const StoreError&) {
        t_snap.forget();
        return std::nullopt;
    }
}

}  // namespace

void publish_commit(std::shared_ptr<const CommittedRows> commit) {
    Published& p = published();
    std::lock_guard g(p.m);
    p.commits[p.next] = std::move(commit);
    p.next = (p.next + 1) % p.commits.size();
}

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
    if (in_section()) return locked_read();
    ThreadSnapshot& t_snap = snap();
    std::optional<std::int64_t> version;
    {
        ConnectionUse use;
        try {
            Connection* con = current(use);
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
