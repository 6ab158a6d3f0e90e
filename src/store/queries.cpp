// The dashboard's read operations: one statement each over the logs table, answered from its
// promoted columns and indexes.
#include "store/internal.hpp"

namespace tollvane::store {
namespace detail {
namespace {

// An absent filter and an empty one count the same, so a caller passing "" gets the rows of every
// agent or date.
bool given(const std::optional<std::string>& v) {
    return v && !v->empty();
}

// Expects the stored JSON text in column 0 and keeps the statement's row order. A row whose text
// does not parse is skipped instead of failing the whole read, so a caller may get fewer entries
// than its limit.
json entries(Stmt& s) {
    json out = json::array();
    while (s.step()) {
        json e = parse_json_or_discarded(s.text(0));
        if (!e.is_discarded()) out.push_back(std::move(e));
    }
    return out;
}

// The statements filter out NULL models but not empty ones, which are dropped here. Any LIMIT has
// been applied by then, so an empty name uses up one place of it.
std::vector<std::string> names(Stmt& s) {
    std::vector<std::string> out;
    while (s.step()) {
        std::string_view v = s.text(0);
        if (!v.empty()) out.emplace_back(v);
    }
    return out;
}

// Keeps NULL distinct from an empty text. The text is copied because SQLite's column memory lasts
// only until the next step.
json text_or_null(const Stmt& s, int col) {
    return s.is_null(col) ? json(nullptr) : json(std::string(s.text(col)));
}

}  // namespace
}  // namespace detail

using namespace detail;

// Newest first. The limit goes to SQLite as given, so 0 yields an empty array here, while in
// export_logs it means everything.
json list_logs(const std::optional<std::string>& agent_id, int limit) {
    return locked([&] {
        Connection& con = section_connection();
        if (given(agent_id)) {
            Stmt s(con, "SELECT data FROM logs WHERE agent_id = ? ORDER BY id DESC LIMIT ?");
            s.bind(1, *agent_id).bind(2, std::int64_t{limit});
            return entries(s);
        }
        Stmt s(con, "SELECT data FROM logs ORDER BY id DESC LIMIT ?");
        s.bind(1, std::int64_t{limit});
        return entries(s);
    });
}

// on_date is compared with the first ten characters of the timestamp, so it must have the form
// 2024-05-01.
std::int64_t count_logs(const std::optional<std::string>& agent_id,
                        const std::optional<std::string>& on_date) {
    return locked([&] {
        Connection& con = section_connection();
        bool by_agent = given(agent_id), by_date = given(on_date);
        // Each combination of filters has its own text, so a statement holds placeholders only for
        // the filters given.
        std::string_view sql =
            by_agent && by_date
                ? "SELECT count(*) FROM logs WHERE agent_id = ? AND substr(timestamp,1,10) = ?"
            : by_agent ? "SELECT count(*) FROM logs WHERE agent_id = ?"
            : by_date  ? "SELECT count(*) FROM logs WHERE substr(timestamp,1,10) = ?"
                       : "SELECT count(*) FROM logs";
        Stmt s(con, sql);
        // Parameters are numbered in the order they appear: with both filters the agent is 1 and
        // the date 2, with the date alone the date is 1.
        int i = 1;
        if (by_agent) s.bind(i++, *agent_id);
        if (by_date) s.bind(i++, *on_date);
        return s.step() ? s.int64(0) : std::int64_t{0};
    });
}

// append_entry fills the pricing column only for charges that name a source, so entries logged
// without a charge never match. The source is compared as it is; an empty one does not lift the
// filter.
std::vector<std::string> models_with_pricing(const std::string& source) {
    return locked([&] {
        Stmt s(section_connection(),
               "SELECT DISTINCT model FROM logs WHERE pricing = ? AND model IS NOT NULL "
               "ORDER BY model");
        s.bind(1, source);
        return names(s);
    });
}

// The limit cuts the alphabetical list, so it keeps the first names in order and not the most
// recently used ones.
std::vector<std::string> models_seen(int limit) {
    return locked([&] {
        Stmt s(section_connection(),
               "SELECT DISTINCT model FROM logs WHERE status = 'success' AND model IS NOT NULL "
               "ORDER BY model LIMIT ?");
        s.bind(1, std::int64_t{limit});
        return names(s);
    });
}

// Days come in ascending order, and a day without entries is absent instead of appearing with a
// cost of 0. Two entries of 0.25 and 0.5 on one day give a single object with cost 0.75.
json spend_by_day(const std::optional<std::string>& agent_id) {
    return locked([&] {
        Connection& con = section_connection();
        bool by_agent = given(agent_id);
        Stmt s(con, by_agent ? "SELECT substr(timestamp,1,10) AS day, sum(cost) FROM logs "
                               "WHERE agent_id = ? GROUP BY day ORDER BY day"
                             : "SELECT substr(timestamp,1,10) AS day, sum(cost) FROM logs "
                               "GROUP BY day ORDER BY day");
        if (by_agent) s.bind(1, *agent_id);
        json out = json::array();
        // sum(cost) is NULL when every cost of the day is NULL; that is reported as 0.0.
        while (s.step())
            out.push_back({{"date", text_or_null(s, 0)}, {"cost", s.is_null(1) ? 0.0 : s.real(1)}});
        return out;
    });
}

// Only entries with a cost above 0 take part, so "requests" counts charged requests, not all of
// them. The same condition rules out NULL costs, which is why the sum is read without a NULL
// check. Token counts are taken out of the JSON text, a missing one counting as 0.
json spend_by_model(const std::optional<std::string>& agent_id) {
    return locked([&] {
        Connection& con = section_connection();
        bool by_agent = given(agent_id);
        Stmt s(con, by_agent
                        ? "SELECT model, count(*), sum(cost), "
                          "sum(coalesce(json_extract(data,'$.input_tokens'),0)), "
                          "sum(coalesce(json_extract(data,'$.output_tokens'),0)) FROM logs "
                          "WHERE cost > 0 AND agent_id = ? GROUP BY model ORDER BY sum(cost) DESC"
                        : "SELECT model, count(*), sum(cost), "
                          "sum(coalesce(json_extract(data,'$.input_tokens'),0)), "
                          "sum(coalesce(json_extract(data,'$.output_tokens'),0)) FROM logs "
                          "WHERE cost > 0 GROUP BY model ORDER BY sum(cost) DESC");
        if (by_agent) s.bind(1, *agent_id);
        json out = json::array();
        while (s.step())
            out.push_back({{"model", text_or_null(s, 0)},
                           {"requests", s.int64(1)},
                           {"cost", s.real(2)},
                           {"input_tokens", s.int64(3)},
                           {"output_tokens", s.int64(4)}});
        return out;
    });
}

// The result is an object keyed by agent id, so rows without an id are left out. max() compares
// timestamps as text, which matches time order as long as they share one ISO form. Trimmed rows no
// longer count, and an agent with no rows left is absent.
json last_seen_by_agent() {
    return locked([] {
        Stmt s(section_connection(),
               "SELECT agent_id, max(timestamp), count(*) FROM logs "
               "WHERE agent_id IS NOT NULL AND agent_id != '' GROUP BY agent_id");
        json out = json::object();
        while (s.step())
            out[std::string(s.text(0))] = {{"last_seen", text_or_null(s, 1)},
                                           {"requests", s.int64(2)}};
        return out;
    });
}

// Oldest first, so a limit keeps the oldest entries: with ids 1 to 5 and a limit of 2 this returns
// 1 and 2, where list_logs returns 5 and 4.
json export_logs(const std::optional<std::string>& agent_id, const std::optional<int>& limit) {
    return locked([&] {
        Connection& con = section_connection();
        bool by_agent = given(agent_id);
        // A limit of 0 or none means everything; SQLite reads a negative limit as none.
        std::int64_t n = limit && *limit != 0 ? *limit : -1;
        Stmt s(con, by_agent ? "SELECT data FROM logs WHERE agent_id = ? ORDER BY id LIMIT ?"
                             : "SELECT data FROM logs ORDER BY id LIMIT ?");
        // The limit is parameter 2 after an agent and parameter 1 without one.
        int i = 1;
        if (by_agent) s.bind(i++, *agent_id);
        s.bind(i, n);
        return entries(s);
    });
}

// The outer section covers both reads, so the document and its logs belong to the same state.
// list_logs enters locked again from inside it, so locked must allow nesting.
json get_config() {
    return locked([] {
        json doc = load();
        // Asked newest first so that the cap would drop the oldest entries, then reversed below
        // into the order of appending.
        json logs = list_logs(std::nullopt, MAX_LOGS);
        json oldest_first = json::array();
        for (auto it = logs.rbegin(); it != logs.rend(); ++it)
            oldest_first.push_back(std::move(*it));
        doc["logs"] = std::move(oldest_first);
        return doc;
    });
}

}  // namespace tollvane::store
