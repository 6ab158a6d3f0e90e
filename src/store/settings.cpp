// The account cap: the settings record and the rollover of the account period.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/clock.hpp"
#include "store/internal.hpp"

namespace tollvane::store {
namespace detail {

json default_settings() {
    return json{{"global_limit_usd", nullptr},
                {"global_period", "monthly"},
                {"global_spent_usd", 0.0},
                {"global_period_started_at", nullptr},
                {"global_warned_high", false}};
}

bool roll_global(json& settings) {
    return roll_global(settings, utc_now_iso());
}

bool roll_global(json& settings, const std::string& now) {
    // "monthly" only when the member is absent; any other value that is not a text has no
    // labels, so its period never rolls over.
    auto p = settings.find("global_period");
    std::string period = p == settings.end() ? "monthly"
                         : p->is_string()    ? p->get<std::string>()
                                             : "";
    if (unset_start(settings, "global_period_started_at")) {
        settings["global_period_started_at"] = now;
        return true;
    }
    std::optional<std::string> then_key;
    if (const json& start = member_of(settings, "global_period_started_at"); start.is_string())
        then_key = period_key(start.get_ref<const std::string&>(), period);
    if (then_key == period_key(now, period)) return false;
    settings["global_spent_usd"] = 0.0;
    settings["global_warned_high"] = false;
    settings["global_period_started_at"] = now;
    return true;
}

namespace {

json cap_value(const json& limit_usd) {
    if (limit_usd.is_number()) {
        double v = limit_usd.get<double>();
        return v == 0 ? json(nullptr) : json(v);
    }
    if (limit_usd.is_string()) {
        const std::string& s = limit_usd.get_ref<const std::string&>();
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        while (end && (*end == ' ' || *end == '\t')) ++end;
        if (s.empty() || !end || *end != '\0' || errno == ERANGE || !std::isfinite(v))
            throw StoreError("the account cap is not a number: " + s, -1);
        return v == 0 ? json(nullptr) : json(v);
    }
    if (limit_usd.is_null() || limit_usd == json(false)) return nullptr;
    throw StoreError("the account cap is not a number", -1);
}

}  // namespace
}  // namespace detail

using namespace detail;

json get_settings() {
    // The committed record, unless its period must roll over, which writes.
    if (auto stored = snapshot_settings()) {
        if (!roll_global(*stored)) return std::move(*stored);
    }
    return locked([] {
        json settings = load_settings();
        if (!roll_global(settings)) return settings;
        json doc = load();
        roll_global(doc["settings"]);
        save(doc);
        return doc["settings"];
    });
}

json set_global_cap(const json& limit_usd, const json& period, const json& hard_limit) {
    return locked([&] {
        json doc = load();
        json& s = doc["settings"];
        s["global_limit_usd"] = cap_value(limit_usd);
        bool known = false;
        if (period.is_string())
            for (auto p : PERIODS) known = known || period.get_ref<const std::string&>() == p;
        s["global_period"] = known ? period : json("monthly");
        s["global_period_started_at"] = utc_now_iso();
        s["global_warned_high"] = false;
        if (hard_limit.is_boolean()) s["hard_limit"] = hard_limit;
        save(doc);
        return s;
    });
}

bool global_blocked() {
    // One read of the settings is one consistent view; charges still waiting for their commit
    // count as spent.
    // Pending first: a charge that commits in between is counted twice at worst, never missed.
    const double pending = pending_charges().total;
    json s = get_settings();
    const double limit = number_or(s, "global_limit_usd", 0.0);
    return limit != 0 && number_or(s, "global_spent_usd", 0.0) + pending >= limit;
}

}  // namespace tollvane::store
