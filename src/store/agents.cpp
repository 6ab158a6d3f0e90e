// Agents and the rollover of their budget periods.
#include <algorithm>
#include <cstdio>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "store/internal.hpp"

namespace tollvane::store {
namespace detail {
namespace {

// The match is exact, and a value that is not a text is no period; create_agent() then falls back
// to "total".
bool is_period(const json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return std::find(PERIODS.begin(), PERIODS.end(), s) != PERIODS.end();
}

// Any other period, "total" among them, never rolls over, so its spend keeps adding up.
bool rolling(const std::string& period) {
    return period == "daily" || period == "weekly" || period == "monthly";
}

std::string new_agent_id() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // The mask keeps the low four random bits and sets the high ones: 0xA7 becomes 0x47. The next
    // line fixes two bits in the same way, so 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 dashes and the closing NUL make 37.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

json trimmed_base_url(const json& base_url) {
    if (!base_url.is_string()) return base_url.is_null() ? json(nullptr) : base_url;
    const std::string_view trimmed = trim(base_url.get_ref<const std::string&>());
    // Blank text is stored as null, so "no base URL" has one form for texts and nulls alike.
    if (trimmed.empty()) return nullptr;
    return std::string(trimmed);
}

bool id_is(const json& agent, const std::string& id) {
    auto it = agent.find("id");
    return it != agent.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The pointer leads into doc: it holds only while doc lives and its agents list is not resized.
// The first match wins, and entries that are not objects are passed over.
json* find_agent(json& doc, const std::string& id) {
    for (auto& a : doc["agents"])
        if (a.is_object() && id_is(a, id)) return &a;
    return nullptr;
}

}  // namespace

// A start of another type, such as a number, counts as set; roll_period() relies on this to
// replace it rather than fall back to created_at.
bool unset_start(const json& record, const char* key) {
    const json& start = member_of(record, key);
    return start.is_null() || (start.is_string() && start.get_ref<const std::string&>().empty());
}

bool roll_period(json& agent) {
    return roll_period(agent, utc_now_iso());
}

// Compares the period labels of the start and of now, not the time elapsed between them. It
// changes only the agent in memory: on true, the caller must save the document or the rollover is
// lost.
bool roll_period(json& agent, const std::string& now) {
    std::string period = text_or(agent, "period", "total");
    if (!rolling(period)) return false;
    // The start is the period start unless that is missing or empty; a start that is not a text
    // has no label, so the agent rolls over and gets a valid one.
    const char* start_key =
        unset_start(agent, "period_started_at") ? "created_at" : "period_started_at";
    std::optional<std::string> then_key;
    if (auto it = agent.find(start_key); it != agent.end() && it->is_string())
        then_key = period_key(it->get_ref<const std::string&>(), period);
    if (then_key && then_key == period_key(now, period)) return false;
    agent["spent_usd"] = 0.0;
    agent["warned_high"] = false;
    agent["period_started_at"] = now;
    // Only a stop caused by the limit is lifted by a new period; a paused agent stays paused.
    if (text_or(agent, "status", "") == "limit_reached") agent["status"] = "active";
    return true;
}

}  // namespace detail

using namespace detail;

json list_agents() {
    return locked([] {
        json doc = load();
        bool rolled = false;
        // roll_period() must stand on the left: the other way round, the first rollover would
        // short-circuit the rest and leave those agents in their old period.
        for (auto& a : doc["agents"]) rolled = roll_period(a) || rolled;
        if (rolled) save(doc);
        return doc["agents"];
    });
}

std::optional<json> get_agent(const std::string& agent_id) {
    // The committed row, unless its period must roll over, which writes.
    if (auto stored = snapshot_agent(agent_id)) {
        // The outer optional tells whether the snapshot could answer at all, the inner one whether
        // the agent exists. Without a snapshot the locked read below decides.
        if (!*stored) return std::nullopt;
        std::optional<json> agent = std::move(*stored);
        if (!roll_period(*agent)) return agent;
    }
    return locked([&]() -> std::optional<json> {
        // The request path: read the one row, and the whole document only when it must be saved.
        auto agent = load_agent(agent_id);
        // The row is read again under the lock, because another call may have rolled it over since
        // the snapshot; then nothing is left to write.
        if (!agent || !roll_period(*agent)) return agent;
        json doc = load();
        json* a = find_agent(doc, agent_id);
        if (!a) return std::nullopt;
        // The rollover above changed a separate copy, so it is repeated on the entry inside doc,
        // the one that gets saved.
        roll_period(*a);
        save(doc);
        return *a;
    });
}

json create_agent(const json& name, const json& provider, const json& api_key,
                  const json& limit_usd, const json& period, const json& base_url,
                  const json& extra) {
    return locked([&] {
        json doc = load();
        // Taken once, so that created_at and period_started_at of a new agent are equal.
        std::string now = utc_now_iso();
        json agent = {{"id", new_agent_id()},
                      {"name", name},
                      {"provider", provider},
                      {"api_key", api_key},
                      {"limit_usd", limit_usd},
                      {"spent_usd", 0.0},
                      {"status", "active"},
                      {"period", is_period(period) ? period : json("total")},
                      {"base_url", trimmed_base_url(base_url)},
                      {"period_started_at", now},
                      {"created_at", now}};
        if (extra.is_object()) {
            // extra can add fields but not replace the ones set above: {"status": "paused",
            // "note": "x"} adds only the note.
            for (const auto& [key, value] : extra.items())
                if (!agent.contains(key)) agent[key] = value;
        }
        doc["agents"].push_back(agent);
        save(doc);
        return agent;
    });
}

std::optional<json> update_agent(const std::string& agent_id, const json& updates) {
    return locked([&]() -> std::optional<json> {
        json doc = load();
        json* a = find_agent(doc, agent_id);
        if (!a) return std::nullopt;
        json& agent = *a;
        if (updates.is_object()) {
            json changes = updates;
            if (auto p = updates.find("period"); p != updates.end()) {
                // Sending the period the agent already has leaves its start alone. A different one
                // starts now, even over a period_started_at in updates; spent_usd is not reset by
                // this.
                auto mine = agent.find("period");
                if (mine == agent.end() || *mine != *p)
                    changes["period_started_at"] = utc_now_iso();
            }
            for (auto& [key, value] : changes.items()) agent[key] = value;
        }
        // Re-arm: once spend is back under the warning level the warning may fire again.
        if (agent.value("warned_high", json(false)) == json(true)) {
            // The changes are already applied, so a raised limit counts here at once. A missing
            // limit reads as 0 and clears the flag, as does any limit of 0 or less.
            double limit = number_or(agent, "limit_usd", 0.0);
            double spent = number_or(agent, "spent_usd", 0.0);
            if (limit <= 0 || spent < limit * WARN_RATIO) agent["warned_high"] = false;
        }
        save(doc);
        return agent;
    });
}

bool delete_agent(const std::string& agent_id) {
    return locked([&] {
        json doc = load();
        json& agents = doc["agents"];
        json kept = json::array();
        // Every entry with this id goes, not just the first. The others are moved out of doc,
        // which does no harm when nothing matched: doc is then dropped without a save.
        for (auto& a : agents)
            if (!id_is(a, agent_id)) kept.push_back(std::move(a));
        if (kept.size() == agents.size()) return false;
        agents = std::move(kept);
        save(doc);
        return true;
    });
}

int pause_all_agents() {
    return locked([] {
        json doc = load();
        int count = 0;
        for (auto& a : doc["agents"]) {
            // Agents stopped by their limit keep that status, so resume_all_agents(), which looks
            // only for "paused", does not touch them.
            if (text_or(a, "status", "") == "active") {
                a["status"] = "paused";
                ++count;
            }
        }
        if (count > 0) save(doc);
        return count;
    });
}

int resume_all_agents() {
    return locked([] {
        json doc = load();
        int count = 0;
        for (auto& a : doc["agents"]) {
            if (text_or(a, "status", "") != "paused") continue;
            // Rolls over first, so that spend from an ended period does not hold the agent back: a
            // monthly agent with 5 of 5 spent last month compares 0 < 5 and resumes, while one
            // with period "total" stays paused.
            roll_period(a);
            if (number_or(a, "spent_usd", 0.0) < number_or(a, "limit_usd", 0.0)) {
                a["status"] = "active";
                ++count;
            }
        }
        // A rollover that resumed no agent, as with a limit of 0, is not saved here; the next
        // list_agents() or get_agent() does it again.
        if (count > 0) save(doc);
        return count;
    });
}

}  // namespace tollvane::store
