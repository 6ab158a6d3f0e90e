// The request log and charging: entries are appended (and the table trimmed) inside the caller's
// section; a charge updates the agent and the account in the same transaction.
//
// The charging thread records many charges in one section. Each agent and the settings are read
// once for all of them, the charges applied in order to those records in memory, and each
// changed row written once at the end: every charge sees the ones before it as if each had been
// recorded alone, at the cost of one read and one write per record instead of one per charge.
#include <charconv>

#include "common/clock.hpp"
#include "common/money.hpp"
#include "store/internal.hpp"

namespace tollvane::store {
namespace detail {
namespace {

json build_log(const Charge& c, std::int64_t tokens, bool with_extras, const std::string& now) {
    json entry = {{"timestamp", now},
                  {"agent_id", c.agent_id},
                  {"model", c.model},
                  {"tokens", tokens},
                  {"input_tokens", c.input_tokens},
                  {"output_tokens", c.output_tokens},
                  {"cost", c.cost},
                  {"status", c.status},
                  {"stop_reason", c.stop_reason ? json(*c.stop_reason) : json(nullptr)}};
    if (!with_extras) return entry;
    if (c.cache_read_tokens != 0 || c.cache_creation_tokens != 0) {
        entry["cache_read_tokens"] = c.cache_read_tokens;
        entry["cache_creation_tokens"] = c.cache_creation_tokens;
    }
    if (c.pricing_source && !c.pricing_source->empty()) entry["pricing"] = *c.pricing_source;
    if (c.output_trimmed_to) entry["output_trimmed_to"] = *c.output_trimmed_to;
    return entry;
}

bool has_extras(const Charge& c) {
    return c.cache_read_tokens != 0 || c.cache_creation_tokens != 0;
}

bool has_pricing(const Charge& c) {
    return c.pricing_source && !c.pricing_source->empty();
}

// The entry's text written straight from the charge, member for member as dump_json writes the
// entry: plain texts are copied, anything that needs escaping is left to the JSON writer.
void put_text(std::string& out, std::string_view v) {
    for (unsigned char ch : v) {
        if (ch < 0x20 || ch >= 0x7f || ch == '"' || ch == '\\') {
            out += dump_json(json(std::string(v)));
            return;
        }
    }
    out += '"';
    out += v;
    out += '"';
}

void put_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

void put_member(std::string& out, const char* key) {
    out += out.empty() ? "{\"" : ",\"";
    out += key;
    out += "\":";
}

void append_entry(Connection& con, const Charge& c, std::int64_t tokens, bool with_extras,
                  const std::string& now) {
    const std::string text = log_text(c, tokens, with_extras, now);
    LogRow row;
    row.agent_id = c.agent_id;
    row.timestamp = now;
    row.data = text;
    row.model = c.model;
    row.cost = c.cost;
    row.status = c.status;
    if (with_extras && has_pricing(c)) row.pricing = *c.pricing_source;
    insert_log(con, row);
}

/// Ids are never reused, so this keeps exactly the MAX_LOGS newest rows: once after a section's
/// appends keeps the same rows as once after each.
void trim_logs(Connection& con) {
    std::int64_t newest = sqlite3_last_insert_rowid(con.handle());
    if (newest > MAX_LOGS)
        Stmt(con, "DELETE FROM logs WHERE id <= ?").bind(1, newest - MAX_LOGS).run();
}

bool is_true(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && *it == json(true);
}

/// Applies one charge to the agent's record (when there is one) and the settings.
ChargeResult apply_charge(const Charge& charge, std::optional<json>& agent, json& settings,
                          const std::string& now) {
    ChargeResult result;
    const double cost = charge.cost;
    if (!(cost > 0)) return result;
    if (agent) {
        roll_period(*agent, now);
        bool was_blocked = agent->value("status", json()) == json("limit_reached");
        double spent = round_money(number_or(*agent, "spent_usd", 0.0) + cost);
        (*agent)["spent_usd"] = spent;
        double limit = number_or(*agent, "limit_usd", 0.0);
        if (spent >= limit) {
            (*agent)["status"] = "limit_reached";
            result.newly_blocked = !was_blocked;
        } else if (limit > 0 && spent >= limit * WARN_RATIO) {
            result.newly_warned = !is_true(*agent, "warned_high");
            (*agent)["warned_high"] = true;
        }
        result.agent = agent;
    }

    roll_global(settings, now);
    double before = number_or(settings, "global_spent_usd", 0.0);
    double after = round_money(before + cost);
    settings["global_spent_usd"] = after;
    if (const double cap = number_or(settings, "global_limit_usd", 0.0); cap != 0) {
        if (after >= cap) {
            if (before < cap) result.account_event = "blocked";
        } else if (after >= cap * WARN_RATIO && !is_true(settings, "global_warned_high")) {
            settings["global_warned_high"] = true;
            result.account_event = "warned";
        }
    }
    return result;
}

/// One agent's record through a batch: as read, and as charged so far.
struct BatchAgent {
    const std::string* id;
    ChargeRecord before;
    std::optional<json> now;
};

}  // namespace
}  // namespace detail

using namespace detail;

json add_log(const std::string& agent_id, const std::string& model, std::int64_t tokens,
             double cost, const std::string& status, std::int64_t input_tokens,
             std::int64_t output_tokens, const std::optional<std::string>& stop_reason) {
    return locked([&] {
        Charge c;
        c.agent_id = agent_id;
        c.model = model;
        c.cost = cost;
        c.status = status;
        c.input_tokens = input_tokens;
        c.output_tokens = output_tokens;
        c.stop_reason = stop_reason;
        return entry_in_section(c, tokens);
    });
}

ChargeResult record_request(const Charge& charge) {
    return locked([&] { return charge_in_section(charge); });
}

namespace detail {

std::string log_text(const Charge& c, std::int64_t tokens, bool with_extras,
                     const std::string& timestamp) {
    std::string out;
    out.reserve(320);
    put_member(out, "timestamp");
    put_text(out, timestamp);
    put_member(out, "agent_id");
    put_text(out, c.agent_id);
    put_member(out, "model");
    put_text(out, c.model);
    put_member(out, "tokens");
    put_int(out, tokens);
    put_member(out, "input_tokens");
    put_int(out, c.input_tokens);
    put_member(out, "output_tokens");
    put_int(out, c.output_tokens);
    put_member(out, "cost");
    out += dump_json(json(c.cost));  // the JSON writer's own number form
    put_member(out, "status");
    put_text(out, c.status);
    put_member(out, "stop_reason");
    if (c.stop_reason)
        put_text(out, *c.stop_reason);
    else
        out += "null";
    if (with_extras && has_extras(c)) {
        put_member(out, "cache_read_tokens");
        put_int(out, c.cache_read_tokens);
        put_member(out, "cache_creation_tokens");
        put_int(out, c.cache_creation_tokens);
    }
    if (with_extras && has_pricing(c)) {
        put_member(out, "pricing");
        put_text(out, *c.pricing_source);
    }
    if (with_extras && c.output_trimmed_to) {
        put_member(out, "output_trimmed_to");
        put_int(out, *c.output_trimmed_to);
    }
    out += '}';
    return out;
}

json entry_in_section(const Charge& entry, std::int64_t tokens) {
    const std::string now = utc_now_iso();
    Connection& con = section_connection();
    append_entry(con, entry, tokens, false, now);
    trim_logs(con);
    return build_log(entry, tokens, false, now);
}

ChargeResult charge_in_section(const Charge& charge) {
    return std::move(record_batch_in_section({BatchRecord{&charge}}).front());
}

std::vector<ChargeResult> record_batch_in_section(const std::vector<BatchRecord>& records) {
    Connection& con = section_connection();
    std::vector<ChargeResult> results(records.size());
    // A charge changes one agent and the settings; it reads and writes nothing else, so the
    // cost of a charge does not grow with the number of agents.
    std::optional<ChargeRecord> settings_before;
    json settings;
    std::vector<BatchAgent> agents;  // at most one a record: looked up in order
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Charge& c = *records[i].charge;
        const std::string now = utc_now_iso();
        if (records[i].entry_only) {
            append_entry(con, c, c.input_tokens + c.output_tokens, false, now);
            continue;
        }
        if (!settings_before) {
            settings_before = load_settings_for_charge();
            settings = *settings_before->value;
        }
        BatchAgent* agent = nullptr;
        for (auto& a : agents)
            if (*a.id == c.agent_id) agent = &a;
        if (!agent) {
            ChargeRecord before = load_agent_for_charge(c.agent_id);
            std::optional<json> record = std::move(before.value);  // the stored row keeps it
            agent =
                &agents.emplace_back(BatchAgent{&c.agent_id, std::move(before), std::move(record)});
        }
        results[i] = apply_charge(c, agent->now, settings, now);
        append_entry(con, c, c.input_tokens + c.output_tokens, true, now);
    }
    // Before the saves: a settings row written for the first time would be the last insert.
    if (!records.empty()) trim_logs(con);
    for (auto& a : agents)
        if (a.now) save_agent_for_charge(a.before, *a.id, std::move(*a.now));
    if (settings_before) save_settings_for_charge(*settings_before, settings);
    return results;
}

}  // namespace detail

}  // namespace tollvane::store
