/*
 * Reads the JSON bodies that create or change an agent, and answers questions about agents held as
 * JSON. parse() hands its text to read(), where a BodyReader checks one member after another and
 * gathers the problems; finish() then throws them as a single InvalidBody. budget_members() and
 * updates() turn the values read back into JSON members. The functions after them take an agent as
 * plain JSON and give a default answer when a member is missing or of the wrong type.
 */
#include "core/agents.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "common/text.hpp"
#include "core/providers.hpp"
#include "pricing/pricing.hpp"
#include "store/storage.hpp"

namespace tollvane::core {

namespace {

std::string join_quoted(auto&& names) {
    std::string out;
    for (std::string_view n : names) {
        // Testing `out` is enough to place the commas, since even an empty name adds its two
        // quotes.
        if (!out.empty()) out += ", ";
        out += "'";
        out += n;
        out += "'";
    }
    return out;
}

/// Reads one body member against its declared type, collecting problems instead of stopping at
/// the first, so a client fixes its body in one round.
class BodyReader {
  public:
    // Only a reference is kept, so `body` must outlive the reader. The discarded value is tested
    // first because it is no object either and would get the wrong message.
    explicit BodyReader(const json& body) : body_(body) {
        if (body_.is_discarded()) {
            problems_.push_back("the body is not valid JSON");
        } else if (!body_.is_object()) {
            problems_.push_back("the body must be a JSON object");
        }
    }

    // While this is false, member() returns nothing and adds no problem, so a body that is no
    // object is reported once and not again for each required member.
    bool usable() const { return body_.is_object(); }

    /// The member, or nothing when it is absent or null (a missing required one is a problem).
    const json* member(const char* name, bool required) {
        if (!usable()) return nullptr;
        auto it = body_.find(name);
        if (it == body_.end() || it->is_null()) {
            if (required) problems_.push_back(std::string(name) + " is required");
            return nullptr;
        }
        return &*it;
    }

    std::optional<std::string> text(const char* name, bool required) {
        const json* v = member(name, required);
        if (v == nullptr) return std::nullopt;
        if (!v->is_string()) {
            problems_.push_back(std::string(name) + " must be a text");
            return std::nullopt;
        }
        return v->get<std::string>();
    }

    // `allowed` is walked twice, for the match and for the message, so it must be a range that can
    // be read again. The match is exact, case included.
    std::optional<std::string> one_of(const char* name, bool required, auto&& allowed) {
        std::optional<std::string> v = text(name, required);
        if (!v) return v;
        for (std::string_view a : allowed) {
            if (*v == a) return v;
        }
        problems_.push_back(std::string(name) + " must be one of " + join_quoted(allowed));
        return std::nullopt;
    }

    std::optional<double> positive_number(const char* name, bool required) {
        const json* v = member(name, required);
        if (v == nullptr) return std::nullopt;
        if (!v->is_number()) {
            problems_.push_back(std::string(name) + " must be a number");
            return std::nullopt;
        }
        double d = v->get<double>();
        // Written as a negation so that NaN, which fails every comparison, is refused along with 0
        // and negative numbers.
        if (!(d > 0.0)) {
            problems_.push_back(std::string(name) + " must be greater than 0");
            return std::nullopt;
        }
        return d;
    }

    std::optional<bool> boolean(const char* name) {
        const json* v = member(name, false);
        if (v == nullptr) return std::nullopt;
        if (!v->is_boolean()) {
            problems_.push_back(std::string(name) + " must be true or false");
            return std::nullopt;
        }
        return v->get<bool>();
    }

    /// Whether the body holds `name` as null, which clears a setting whose null has a meaning.
    bool sent_as_null(const char* name) const {
        if (!usable()) return false;
        auto it = body_.find(name);
        return it != body_.end() && it->is_null();
    }

    /// A list of model names: not empty (null is the way to allow every model), each a text that
    /// is not blank once trimmed, with "*" only as its last character. Stored trimmed, each once.
    std::optional<std::vector<std::string>> model_list(const char* name) {
        const json* v = member(name, false);
        if (v == nullptr) return std::nullopt;
        const std::string n(name);
        if (!v->is_array()) {
            problems_.push_back(n + " must be a list of model names, or null for every model");
            return std::nullopt;
        }
        if (v->empty()) {
            problems_.push_back(n + " must name at least one model, or be null for every model");
            return std::nullopt;
        }
        std::vector<std::string> out;
        // The loop stops at the first bad item, so a list adds one problem at most, however long
        // it is.
        std::optional<std::string> problem;
        for (const json& item : *v) {
            if (!item.is_string()) {
                problem = n + " must hold only texts";
                break;
            }
            const std::string_view model = trim(item.get_ref<const std::string&>());
            if (model.empty()) {
                problem = n + " must not hold an empty name";
                break;
            }
            // find() gives the first star: in "gpt-4o*" it is at 6, and 6 + 1 is the size 7, so
            // the name passes. In "gpt-*-4*" it is at 4, and the name is refused although it also
            // ends in a star. A lone "*" passes.
            if (const auto star = model.find('*');
                star != std::string_view::npos && star + 1 != model.size()) {
                problem = n + " may have a * only at the end of a name, as in gpt-4o*";
                break;
            }
            if (std::find(out.begin(), out.end(), model) == out.end()) out.emplace_back(model);
        }
        if (problem) {
            problems_.push_back(std::move(*problem));
            return std::nullopt;
        }
        return out;
    }

    /// A base URL: blank (stored as null) or an http(s) URL without blanks once trimmed, as the
    /// provider client can only ever send to one of those.
    std::optional<std::string> base_url() {
        std::optional<std::string> v = text("base_url", false);
        if (!v) return v;
        // `url` serves the checks only: the text goes back as it was sent, outer blanks included,
        // and a blank one raises no problem.
        const std::string_view url = trim(*v);
        if (url.empty()) return v;
        if (!url.starts_with("http://") && !url.starts_with("https://")) {
            problems_.push_back("base_url must begin with http:// or https://");
        } else if (url.find_first_of(WHITE_SPACE) != std::string_view::npos) {
            problems_.push_back("base_url must not contain blanks");
        } else {
            return v;
        }
        return std::nullopt;
    }

    // Moves the gathered problems into the exception, so it is called once, after the last read.
    void finish() {
        if (!problems_.empty()) throw InvalidBody(std::move(problems_));
    }

  private:
    const json& body_;
    std::vector<std::string> problems_;
};

// Two problems, "name is required" and "period must be a text", give "Invalid request body: name
// is required; period must be a text."
std::string problems_text(const std::vector<std::string>& problems) {
    std::string out = "Invalid request body: ";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i > 0) out += "; ";
        out += problems[i];
    }
    out += ".";
    return out;
}

/// Byte offset of the code point that starts `n` code points into `s` (UTF-8).
std::size_t code_point_offset(std::string_view s, std::size_t n) {
    // Each round steps over one lead byte and the continuation bytes (10xxxxxx) after it: for
    // "é1", three bytes, and n = 1, `i` goes 0, 1, 2. When `n` exceeds the code points present,
    // the result is s.size().
    std::size_t i = 0;
    while (i < s.size() && n > 0) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return i;
}

// Counts the bytes that are not continuation bytes, which on valid UTF-8 agrees with the steps of
// code_point_offset(); mask_key() relies on the two matching.
std::size_t code_point_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string local_api_key_from_environment() {
    // An empty variable counts the same as an unset one: both give the default key.
    const char* value = std::getenv("LOCAL_API_KEY");
    if (value == nullptr || *value == '\0') return std::string(DEFAULT_LOCAL_API_KEY);
    return value;
}

// The variable's value is used only when it is not empty and differs from the local API key; the
// first flag is then true. Otherwise the key comes from the store, and the second flag tells that
// the variable was set but passed over because it equals the local API key.
ManagementKey management_key() {
    const char* value = std::getenv(MANAGEMENT_KEY_VARIABLE);
    const bool set = value != nullptr && *value != '\0';
    if (set && value != local_api_key_from_environment()) return ManagementKey{value, true, false};
    return ManagementKey{store::management_key(), false, set};
}

// Base classes are initialised before members, so problems_text() reads the list before it is
// moved into problems_.
InvalidBody::InvalidBody(std::vector<std::string> problems)
    : std::runtime_error(problems_text(problems)), problems_(std::move(problems)) {}

AgentCreate AgentCreate::parse(std::string_view body) {
    // Text that is not JSON arrives in read() as a discarded value, so it is reported as an
    // InvalidBody like any other problem.
    return read(parse_json_or_discarded(body));
}

AgentCreate AgentCreate::read(const json& body) {
    BodyReader r(body);
    AgentCreate out;
    auto name = r.text("name", true);
    auto provider = r.text("provider", true);
    auto api_key = r.text("api_key", true);
    auto base_url = r.base_url();
    auto limit = r.positive_number("limit_usd", true);
    auto period = r.one_of("period", false, store::PERIODS);
    auto hard_limit = r.boolean("hard_limit");
    auto max_call = r.positive_number("max_call_usd", false);
    auto models = r.model_list("allowed_models");
    // Past this call the four required values are present, because a missing or mistyped one has
    // left a problem and thrown. The dereferences below depend on that, so they must stay after
    // it.
    r.finish();
    out.name = std::move(*name);
    out.provider = std::move(*provider);
    out.api_key = std::move(*api_key);
    out.base_url = std::move(base_url);
    out.limit_usd = *limit;
    // Without a period in the body, `out` keeps the one AgentCreate starts with.
    if (period) out.period = std::move(*period);
    out.hard_limit = hard_limit.value_or(false);
    out.max_call_usd = max_call;
    out.allowed_models = std::move(models);
    return out;
}

namespace {

// No list becomes null, which model_allowed() reads as every model allowed; an empty array would
// allow none.
json model_list_json(const std::optional<std::vector<std::string>>& models) {
    return models ? json(*models) : json(nullptr);
}

}  // namespace

json AgentCreate::budget_members() const {
    json m = json::object();
    m["hard_limit"] = hard_limit;
    m["max_call_usd"] = max_call_usd ? json(*max_call_usd) : json(nullptr);
    m["allowed_models"] = model_list_json(allowed_models);
    return m;
}

AgentUpdate AgentUpdate::parse(std::string_view body) {
    return read(parse_json_or_discarded(body));
}

// No member is required. Null counts as absent, except for max_call_usd and allowed_models, where
// it clears the setting.
AgentUpdate AgentUpdate::read(const json& body) {
    BodyReader r(body);
    AgentUpdate out;
    out.name = r.text("name", false);
    out.status = r.one_of("status", false, AGENT_STATUSES);
    out.limit_usd = r.positive_number("limit_usd", false);
    out.period = r.one_of("period", false, store::PERIODS);
    out.base_url = r.base_url();
    out.hard_limit = r.boolean("hard_limit");
    // The optional is nested: an empty outer one means no change, a filled outer one with an empty
    // inner one means clear. A mistyped value takes neither branch, and finish() throws for it.
    if (auto max_call = r.positive_number("max_call_usd", false)) {
        out.max_call_usd = max_call;
    } else if (r.sent_as_null("max_call_usd")) {
        // emplace() is needed here: assigning std::nullopt would empty the outer optional, and the
        // request to clear would be lost.
        out.max_call_usd.emplace(std::nullopt);
    }
    if (auto models = r.model_list("allowed_models")) {
        out.allowed_models = std::move(models);
    } else if (r.sent_as_null("allowed_models")) {
        out.allowed_models.emplace(std::nullopt);
    }
    r.finish();
    return out;
}

// Holds only what the body asked to change, so an empty object means no change.
json AgentUpdate::updates() const {
    json u = json::object();
    if (name) u["name"] = *name;
    if (status) u["status"] = *status;
    if (limit_usd) u["limit_usd"] = *limit_usd;
    if (period) u["period"] = *period;
    if (base_url) u["base_url"] = *base_url;
    if (hard_limit) u["hard_limit"] = *hard_limit;
    // The test looks at the outer optional and the first star at the inner one, so a cleared
    // setting is written as null instead of being left out.
    if (max_call_usd) u["max_call_usd"] = *max_call_usd ? json(**max_call_usd) : json(nullptr);
    if (allowed_models) u["allowed_models"] = model_list_json(*allowed_models);
    return u;
}

bool model_allowed(const json& agent, std::string_view model) {
    const json& allowed = member_of(agent, "allowed_models");
    // An absent or null list means no restriction. An array does restrict: when none of its
    // entries match, or it is empty, the model is refused.
    if (!allowed.is_array()) return true;
    const pricing::ModelNames names = pricing::model_names(model);
    for (const json& item : allowed) {
        if (!item.is_string()) continue;
        std::string_view entry = item.get_ref<const std::string&>();
        const bool prefix = entry.ends_with('*');
        // "gpt-4o*" becomes the prefix "gpt-4o", which fits "gpt-4o-mini" and "gpt-4o" itself. A
        // lone "*" leaves an empty prefix, which fits every name.
        if (prefix) entry.remove_suffix(1);
        for (const std::string_view name : names) {
            if (prefix ? name.starts_with(entry) : name == entry) return true;
        }
    }
    return false;
}

// Empty both when there is no restriction and when the array holds no text, so the decision itself
// belongs to model_allowed().
std::string allowed_models_text(const json& agent) {
    const json& allowed = member_of(agent, "allowed_models");
    std::string out;
    if (!allowed.is_array()) return out;
    for (const json& item : allowed) {
        if (!item.is_string()) continue;
        if (!out.empty()) out += ", ";
        out += item.get_ref<const std::string&>();
    }
    return out;
}

bool hard_limit_on(const json& agent) {
    // Only the boolean true counts: 1, "true" and a missing member, which member_of() gives as
    // null, all compare unequal.
    return member_of(agent, "hard_limit") == json(true);
}

std::optional<double> max_call_usd(const json& agent) {
    const json& v = member_of(agent, "max_call_usd");
    if (!v.is_number()) return std::nullopt;
    const double usd = v.get<double>();
    // The same bound as positive_number(), applied to the record: 0, a negative number or NaN
    // counts as no maximum.
    if (!(usd > 0.0)) return std::nullopt;
    return usd;
}

std::string unknown_provider_message(std::string_view provider) {
    return "Unknown provider '" + std::string(provider) + "'. Valid: [" +
           join_quoted(PROVIDER_NAMES) + "]";
}

const std::string_view CUSTOM_BASE_URL_MESSAGE =
    "A custom provider needs its base URL, e.g. https://api.deepseek.com/v1";

// Makes the checks that read() leaves out: there the provider may be any text, and base_url is
// optional whatever the provider. Nothing returned means no objection.
std::optional<std::string> creation_refusal(const AgentCreate& body) {
    if (!is_provider(body.provider)) return unknown_provider_message(body.provider);
    // The text from value_or() is a temporary that lives to the end of this condition, so the view
    // trim() returns must not be kept beyond it.
    if (body.provider == "custom" && trim(body.base_url.value_or("")).empty()) {
        return std::string(CUSTOM_BASE_URL_MESSAGE);
    }
    return std::nullopt;
}

std::string mask_key(const json& key) {
    static const std::string HIDDEN = "\u2022\u2022\u2022\u2022";
    if (!key.is_string()) return HIDDEN;
    std::string_view k = key.get_ref<const std::string&>();
    std::size_t n = code_point_count(k);
    // With 8 code points or fewer, four from each end would show the whole key. A longer one such
    // as "abcdefghijkl" becomes "abcd…ijkl", cut between code points so that no character is
    // split.
    if (n <= 8) return HIDDEN;
    std::size_t head = code_point_offset(k, 4);
    std::size_t tail = code_point_offset(k, n - 4);
    return std::string(k.substr(0, head)) + "\u2026" + std::string(k.substr(tail));
}

json masked_agent(const json& agent) {
    json out = agent;
    // Has to come before the assignment: indexing by name turns a null into an object and throws
    // on an array or a text.
    if (!out.is_object()) return out;
    // contains() comes first because `agent` is const, and indexing a const object by an absent
    // name is not defined. An agent without a key still gets the dots.
    out["api_key"] = mask_key(agent.contains("api_key") ? agent["api_key"] : json());
    return out;
}

}  // namespace tollvane::core
