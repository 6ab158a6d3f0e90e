// The request log and charging: entries are appended (and the table trimmed) inside the caller's
// section; a charge updates the agent and the account in the same transaction.
#include "common/clock.hpp"
#include "common/money.hpp"
#include "store/internal.hpp"

namespace tollvane::store {
namespace detail {
namespace {

json build_log(const Charge& c, std::int64_t tokens, bool with_extras) {
    json entry = {{"timestamp", utc_now_iso()},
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
    return entry;
}

void insert_log(Connection& con, const json& entry) {
    insert_log_row(con, entry);
    // Ids are never reused, so this keeps exactly the MAX_LOGS newest rows.
    std::int64_t newest = sqlite3_last_insert_rowid(con.handle());
    if (newest > MAX_LOGS)
        Stmt(con, "DELETE FROM logs WHERE id <= ?").bind(1, newest - MAX_LOGS).run();
}

bool is_true(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && *it == json(true);
}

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

json entry_in_section(const Charge& entry, std::int64_t tokens) {
    json row = build_log(entry, tokens, false);
    insert_log(section_connection(), row);
    return row;
}

ChargeResult charge_in_section(const Charge& charge) {
    {
        // A charge changes one agent and the settings; it reads and writes nothing else, so the
        // cost of a charge does not grow with the number of agents.
        ChargeView view = load_for_charge(charge.agent_id);
        std::optional<json> agent = view.agent;
        json settings = view.settings;
        json entry = build_log(charge, charge.input_tokens + charge.output_tokens, true);
        ChargeResult result;
        const double cost = charge.cost;
        if (cost > 0) {
            if (agent) {
                roll_period(*agent);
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

            roll_global(settings);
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
        }
        insert_log(section_connection(), entry);
        save_charge(view, charge.agent_id, agent, settings);
        return result;
    }
}

}  // namespace detail

}  // namespace tollvane::store
