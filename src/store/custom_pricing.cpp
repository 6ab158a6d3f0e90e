// The custom pricing map and this process's cache of it, refreshed through the stored
// pricing_version counter that every save raises.
#include <charconv>

#include "common/text.hpp"
#include "store/internal.hpp"

namespace tollvane::store {
namespace detail {
namespace {

struct PricingCache {
    std::optional<std::int64_t> version;
    // The connections the cache was filled under: a new generation (another path, a restored
    // store) starts it over.
    std::uint64_t generation = 0;
    std::shared_ptr<const json> data = std::make_shared<const json>(json::object());
};

PricingCache& cache() {
    static auto* c = new PricingCache;  // touched only inside the store lock
    return *c;
}

}  // namespace

std::int64_t pricing_version(Connection& con) {
    Stmt s(con, "SELECT value FROM meta WHERE key = 'pricing_version'");
    if (!s.step()) return 0;
    std::string_view v = trim(s.text(0));
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
    return n;
}

namespace {
bool cache_matches(const PricingCache& c, const Connection& con, std::int64_t version) {
    return c.version && *c.version == version && c.generation == con.generation;
}

}  // namespace
}  // namespace detail

using namespace detail;

namespace {
std::shared_ptr<const json> locked_custom_pricing() {
    return locked([] {
        Connection& con = section_connection();
        std::int64_t v = pricing_version(con);
        PricingCache& c = cache();
        if (cache_matches(c, con, v)) return c.data;
        json doc = load();
        auto it = doc.find("custom_pricing");
        c.data = std::make_shared<const json>(it != doc.end() ? std::move(*it) : json::object());
        c.version = v;
        c.generation = con.generation;
        return c.data;
    });
}
}  // namespace

std::shared_ptr<const json> get_custom_pricing() {
    return snapshot_custom_pricing(locked_custom_pricing);
}

void save_custom_pricing(const json& pricing) {
    locked([&] {
        json doc = load();
        doc["custom_pricing"] = pricing;
        save(doc);
        Connection& con = section_connection();
        std::int64_t next = pricing_version(con) + 1;
        Stmt(con, "INSERT OR REPLACE INTO meta(key, value) VALUES('pricing_version', ?)")
            .bind(1, std::to_string(next))
            .run();
        cache().version.reset();
    });
}

}  // namespace tollvane::store
