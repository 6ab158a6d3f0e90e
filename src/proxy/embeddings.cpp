#include "proxy/embeddings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tollvane::proxy {

namespace {

/// A token count from an answer: set numbers as whole numbers (fractions dropped), anything else
/// 0. A negative count would credit the agent, so it counts as 0.
std::int64_t token_count(const json& v) {
    if (!is_set(v) || !v.is_number()) return 0;
    if (v.is_number_unsigned()) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(
            v.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    }
    if (v.is_number_integer()) return std::max<std::int64_t>(v.get<std::int64_t>(), 0);
    double d = std::trunc(v.get<double>());
    if (!(d > 0.0)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
}

}  // namespace

std::int64_t embeddings_input_tokens(const json& usage) {
    if (!usage.is_object()) return 0;
    for (const char* name : {"prompt_tokens", "total_tokens"}) {
        auto it = usage.find(name);
        if (it != usage.end() && is_set(*it)) return token_count(*it);
    }
    return 0;
}

}  // namespace tollvane::proxy
