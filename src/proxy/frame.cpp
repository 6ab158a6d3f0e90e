/*
 * Checks the head and key of a request, finds its route, and builds the JSON answers and error
 * envelopes that are sent back. Router::match() fills the path parameters that Request::param()
 * later looks up. Both key guards go through carries_key() and report a refusal by throwing. The
 * local key is a plain static with no lock, so load_local_api_key() has to run while no other
 * thread reads it. The management key is cached behind a mutex and taken again after
 * load_management_key() or when the store path changes.
 */
#include "proxy/frame.hpp"

#include <boost/beast/core/string.hpp>
#include <cstdlib>
#include <mutex>

#include "common/text.hpp"
#include "core/agents.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

// These messages are built during static initialization, so a static initializer in another source
// file must not read them: the order between files is not fixed.
const std::string BAD_LOCAL_KEY =
    "Tollvane did not recognise the key your tool sent. This is Tollvane's own local key, not "
    "your provider key"
    ". The exact lines are on the agent card in Tollvane.";

const std::string NO_MANAGEMENT_KEY =
    "Creating, changing or deleting agents needs Tollvane's management key, which is never given "
    "to tools. Copy it from the Management key card on the dashboard's Agents page (or set "
    "TOLLVANE_MANAGEMENT_KEY where Tollvane starts) and send it in x-api-key or as "
    "Authorization: Bearer.";

const std::string LOCAL_KEY_CANNOT_CHANGE =
    "The local key lets tools make calls and read agents and logs, but not create, change or "
    "delete agents \u2014 so that no tool can raise its own budget. That needs the management "
    "key: copy it from the Management key card on the dashboard's Agents page and send it in "
    "x-api-key or as Authorization: Bearer.";

const std::string NO_SUCH_AGENT =
    "No agent with this id exists in Tollvane \u2014 it was probably deleted, or this terminal "
    "still has an old URL. Open Tollvane, go to Agents, and copy the current lines from the agent "
    "card.";

namespace {

// The static is filled on the first call, so the key is ready even for a caller that runs before
// load_local_api_key(). Reloading assigns to the same string, so references handed out by
// local_api_key() stay valid and show the new key.
std::string& local_key_storage() {
    static std::string key = core::local_api_key_from_environment();
    return key;
}

// Splits after each slash without decoding: "/proxy/{agent_id}/v1/models" gives "proxy",
// "{agent_id}", "v1", "models". A path that does not start with a slash gives no segments.
// Router::match() splits request paths by the same rule, and the two must stay in step or patterns
// stop matching.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 1;
    if (path.empty() || path[0] != '/') return segments;
    // The bound includes path.size() so that a trailing slash yields a last empty segment: "/a/"
    // becomes "a" and "", which keeps it distinct from "/a". The path "/" becomes one empty
    // segment.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

}  // namespace

// ---- Request
// --------------------------------------------------------------------------------------

std::string_view Request::path() const {
    // The result is a view into the message's target, valid only while that target is unchanged.
    // Only the first "?" splits, so a later one belongs to the query.
    std::string_view target = message_.target();
    std::size_t q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string_view Request::query() const {
    std::string_view target = message_.target();
    std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    auto it = message_.find(name);
    if (it == message_.end()) return std::nullopt;
    // A view into the message's own header storage, so it must not outlive the message or a change
    // to that field.
    return it->value();
}

// The values are those Router::match() stored, already percent-decoded. The returned reference
// lasts until the parameter list is changed.
const std::string& Request::param(std::string_view name) const {
    for (const auto& [key, value] : params_) {
        if (key == name) return value;
    }
    throw std::out_of_range("no path parameter " + std::string(name));
}

// ---- Answers and refusals -----------------------------------------------------------------------

Answer Answer::json(unsigned status, const tollvane::json& doc) {
    Answer answer;
    answer.status = status;
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // here, while the answer is being built.
    answer.body = doc.dump(-1, ' ', false, tollvane::json::error_handler_t::replace);
    return answer;
}

Answer Answer::raw_json(unsigned status, std::string body, HeaderList headers) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers = std::move(headers);
    return answer;
}

Answer Answer::detail(unsigned status, std::string_view message) {
    tollvane::json doc = tollvane::json::object();
    doc["detail"] = std::string(message);
    return json(status, doc);
}

// The provider name is compared exactly, so "Anthropic" with a capital gets the other envelope. In
// that one `code` fills both "type" and "code".
tollvane::json error_body(std::string_view provider, std::string_view message,
                          std::string_view code) {
    tollvane::json inner = tollvane::json::object();
    if (provider == "anthropic") {
        inner["type"] = std::string(code);
        inner["message"] = std::string(message);
        tollvane::json doc = tollvane::json::object();
        doc["type"] = "error";
        doc["error"] = std::move(inner);
        return doc;
    }
    inner["message"] = std::string(message);
    inner["type"] = std::string(code);
    inner["code"] = std::string(code);
    tollvane::json doc = tollvane::json::object();
    doc["error"] = std::move(inner);
    return doc;
}

Answer blocked_answer(const Blocked& blocked) {
    return Answer::json(blocked.status_code,
                        error_body(blocked.provider, blocked.detail, blocked.code));
}

// ---- Local key
// --------------------------------------------------------------------------------------

const std::string& local_api_key() {
    return local_key_storage();
}

void load_local_api_key() {
    local_key_storage() = core::local_api_key_from_environment();
}

namespace {

/// True when x-api-key is `key`, or Authorization is exactly "Bearer " and `key`; compared in
/// constant time, as a caller may be guessing.
bool carries_key(std::optional<std::string_view> x_api_key,
                 std::optional<std::string_view> authorization, std::string_view key) {
    // Without this check an empty key would match an empty x-api-key header.
    if (key.empty()) return false;
    // A wrong x-api-key does not end the check: a correct Authorization header beside it still
    // passes.
    if (x_api_key && equal_in_constant_time(*x_api_key, key)) return true;
    constexpr std::string_view scheme = "Bearer ";
    return authorization && authorization->starts_with(scheme) &&
           equal_in_constant_time(authorization->substr(scheme.size()), key);
}

}  // namespace

bool tollvane_authorized(std::optional<std::string_view> x_api_key,
                         std::optional<std::string_view> authorization) {
    return carries_key(x_api_key, authorization, local_api_key());
}

bool tollvane_authorized(const Request& request) {
    return tollvane_authorized(request.header("x-api-key"), request.header("Authorization"));
}

void require_local_auth(const Request& request) {
    if (!tollvane_authorized(request)) throw Refusal(401, BAD_LOCAL_KEY);
}

// ---- Management key
// ---------------------------------------------------------------------------------

namespace {

/// The management key as this process last took it, and the store it came from: a process that
/// moves to another store (tests, tools) takes that store's key.
struct KnownManagementKey {
    // Guards both fields below, which are read and replaced together.
    std::mutex mutex;
    std::optional<core::ManagementKey> key;
    std::string store;
};

KnownManagementKey& known_management_key() {
    static auto* known = new KnownManagementKey;  // worker threads may still use it at exit
    return *known;
}

// Returns a copy, so the caller compares keys without holding the lock while another thread may
// replace the cached one.
std::string current_management_key() {
    KnownManagementKey& known = known_management_key();
    const std::string store = store::db_path().string();
    std::lock_guard<std::mutex> lock(known.mutex);
    // A key from the environment holds for whichever store is open; one read from a store is good
    // only for that store's path.
    if (!known.key || (!known.key->from_environment && known.store != store)) {
        // Read under the lock, so threads arriving together wait for one read instead of each
        // doing their own. If it throws, key and store keep their old values and the next call
        // tries again.
        known.key = core::management_key();
        known.store = store;
    }
    return known.key->key;
}

}  // namespace

void load_management_key() {
    KnownManagementKey& known = known_management_key();
    std::lock_guard<std::mutex> lock(known.mutex);
    known.key.reset();
}

// The management key is tested before the local one, so a request carrying both, one in each
// header, passes. The local key is looked at only to choose between the 403 and the 401 message.
void require_management_key(const Request& request) {
    std::string key;
    try {
        key = current_management_key();
    } catch (const std::exception& e) {
        throw Refusal(503, std::string("Tollvane could not read its management key from the store "
                                       "\u2014 nothing was changed (") +
                               e.what() + ").");
    }
    const auto x_api_key = request.header("x-api-key");
    const auto authorization = request.header("Authorization");
    if (carries_key(x_api_key, authorization, key)) return;
    if (tollvane_authorized(x_api_key, authorization)) throw Refusal(403, LOCAL_KEY_CANNOT_CHANGE);
    throw Refusal(401, NO_MANAGEMENT_KEY);
}

// ---- Request heads
// ------------------------------------------------------------------------------------

std::optional<std::string> head_refusal(const Request::Message& head) {
    namespace http = boost::beast::http;
    // Fields are counted in a walk over the whole head because a lookup by name would show only
    // the first of several.
    std::size_t hosts = 0, encodings = 0;
    bool has_length = false;
    std::string_view encoding;
    for (const auto& field : head) {
        if (field.name() == http::field::host) {
            ++hosts;
        } else if (field.name() == http::field::transfer_encoding) {
            ++encodings;
            encoding = field.value();
        } else if (field.name() == http::field::content_length) {
            has_length = true;
        }
    }
    if (hosts > 1) return "Malformed HTTP request \u2014 more than one Host header";
    if (encodings == 0) return std::nullopt;
    // The whole value is compared, so "gzip, chunked" is refused although it ends in chunked,
    // while "Chunked" passes.
    if (encodings > 1 || !boost::beast::iequals(encoding, "chunked")) {
        return "Malformed HTTP request \u2014 the only Transfer-Encoding accepted is chunked";
    }
    if (has_length) {
        return "Malformed HTTP request \u2014 Transfer-Encoding and Content-Length together";
    }
    return std::nullopt;
}

// ---- Request bodies
// -----------------------------------------------------------------------------------

tollvane::json parse_json_body(const Request& request) {
    // With exceptions turned off, a failed parse comes back as a discarded value, which the next
    // line turns into the 400.
    tollvane::json body = tollvane::json::parse(request.body(), nullptr, false);
    if (body.is_discarded()) throw Refusal(400, "Invalid JSON body");
    return body;
}

// Never throws for an odd body: a list or a null model gives "unknown", {"model": 5} gives "5",
// and an empty string stays empty.
std::string model_of(const tollvane::json& body) {
    if (!body.is_object()) return "unknown";
    auto it = body.find("model");
    if (it == body.end() || it->is_null()) return "unknown";
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, tollvane::json::error_handler_t::replace);
}

// ---- Router
// -------------------------------------------------------------------------------------------

void Router::add_sync(std::string_view method, std::string_view pattern, SyncHandler handler) {
    // Routes are tried in the order they are added. match() returns pointers into this vector, so
    // adding a route later could leave them dangling.
    routes_.push_back(
        Route{std::string(method), split_path(pattern), std::move(handler), {}, BodyRead::before});
}

void Router::add_async(std::string_view method, std::string_view pattern, AsyncHandler handler,
                       BodyRead body) {
    routes_.push_back(
        Route{std::string(method), split_path(pattern), {}, std::move(handler), body});
}

// The first route that fits both path and method wins. `path_known` may be true even when a route
// is returned, if one for another method came earlier, so it tells something only when the result
// is null.
const Router::Route* Router::match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>& params,
                                   bool& path_known) const {
    path_known = false;
    if (path.empty() || path[0] != '/') return nullptr;
    // Split the path once, as views, without allocating per route.
    std::string_view segments[16];
    std::size_t count = 0;
    std::size_t start = 1;
    while (start <= path.size()) {
        // Stops before writing past the array: a path of 17 or more segments matches nothing, and
        // neither could a pattern that long.
        if (count == std::size(segments)) return nullptr;
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        segments[count++] = path.substr(start, end - start);
        start = end + 1;
    }
    for (const Route& route : routes_) {
        if (route.segments.size() != count) continue;
        bool fits = true;
        for (std::size_t i = 0; i < count && fits; ++i) {
            const std::string& want = route.segments[i];
            bool is_param = want.size() > 2 && want.front() == '{' && want.back() == '}';
            // A parameter needs a non-empty segment, so "/proxy//v1/models" does not fit
            // "/proxy/{agent_id}/v1/models". A bare "{}" is too short to be a parameter and counts
            // as literal text.
            fits = is_param ? !segments[i].empty() : want == segments[i];
        }
        if (!fits) continue;
        if (route.method != method) {
            path_known = true;
            // The search goes on because the same path may be registered again further down with
            // the wanted method.
            continue;
        }
        params.clear();
        // Parameters are taken in a second pass, so only the chosen route costs decoding and
        // allocation. Decoding after the split keeps an encoded slash inside its segment: "a%2Fb"
        // arrives as the single value "a/b".
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& want = route.segments[i];
            if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
                // Path parameters are handed to routes decoded, as a browser or SDK may encode
                // them. A segment that does not decode names nothing: no literal segment holds a
                // '%', so no other route fits either.
                auto decoded = percent_decode(segments[i]);
                if (!decoded) {
                    params.clear();
                    return nullptr;
                }
                params.emplace_back(want.substr(1, want.size() - 2), std::move(*decoded));
            }
        }
        return &route;
    }
    return nullptr;
}

}  // namespace tollvane::proxy
