// The frame every Proxy API route hangs on: the request and answer types, the two kinds of route
// handler and their registration, the refusal types and the provider error envelope, the local
// key with its guard, and the management key that changing agents needs.
//
// Thread rules: a synchronous handler (the management routes) runs on one of the server's worker
// threads, several at a time; an asynchronous handler (the proxied routes) runs on the event loop
// of its connection, one of several loops serving at once, and may call the store's reads and
// pricing synchronously from it (both are safe from any thread). A Request
// belongs to the one handler serving it. The Router is filled once before the server starts and
// only read afterwards. local_api_key() and the messages are read-only after start.
//
// Errors: a handler reports a refusal by throwing Refusal (written as {"detail": message}) or
// Blocked (written as the provider error envelope); anything else it throws becomes the generic
// 500 answer and the server goes on serving.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tollvane::proxy {

/// Header name and value pairs, in order, names spelled as given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// The message for a missing or wrong local key.
extern const std::string BAD_LOCAL_KEY;
/// The message for an agent id that names no agent.
extern const std::string NO_SUCH_AGENT;

/// Spare capacity the server keeps after a received body, so that the JSON reader can parse it in
/// place instead of copying it.
inline constexpr std::size_t BODY_PADDING = 64;

/// One request as the frame received it. Header lookups ignore case.
class Request {
  public:
    using Message = boost::beast::http::request<boost::beast::http::string_body>;

    explicit Request(Message& message) : message_(message) {}

    /// "GET", "POST", ...
    std::string_view method() const { return message_.method_string(); }
    /// The path of the target, without the query string, still percent-encoded.
    std::string_view path() const;
    /// The query string after "?", exactly as received; empty when there is none.
    std::string_view query() const;
    /// The first header of this name, or nothing when it is absent (an empty value is present).
    std::optional<std::string_view> header(std::string_view name) const;
    /// The request body, as received. Handlers may move it out.
    std::string& body() { return message_.body(); }
    const std::string& body() const { return message_.body(); }
    /// A path parameter by its name in the route pattern ("agent_id"), as it stands in the path.
    /// Throws std::out_of_range for a name the pattern does not have.
    const std::string& param(std::string_view name) const;

    /// The underlying message, for the frame and tests.
    Message& message() { return message_; }
    const Message& message() const { return message_; }
    /// Set by the router.
    std::vector<std::pair<std::string, std::string>>& params() { return params_; }

  private:
    Message& message_;
    std::vector<std::pair<std::string, std::string>> params_;
};

/// A whole answer. `body` is sent as it is, with `content_type`, then `headers` in order.
struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    HeaderList headers;
    std::string body;

    /// `doc` encoded as JSON.
    static Answer json(unsigned status, const tollvane::json& doc);
    /// Bytes that already are a JSON document (a provider's body relayed as received).
    static Answer raw_json(unsigned status, std::string body, HeaderList headers = {});
    /// The plain refusal {"detail": message}.
    static Answer detail(unsigned status, std::string_view message);
};

/// The plain refusal: written as {"detail": message} with `status`.
class Refusal : public std::runtime_error {
  public:
    Refusal(unsigned status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    unsigned status() const { return status_; }

  private:
    unsigned status_;
};

/// The refusal of cap enforcement, written as the provider error envelope of `provider`.
class Blocked : public std::runtime_error {
  public:
    Blocked(unsigned status_code, const std::string& detail, std::string provider = "openai",
            std::string code = "budget_exceeded")
        : std::runtime_error(detail),
          status_code(status_code),
          detail(detail),
          provider(std::move(provider)),
          code(std::move(code)) {}

    unsigned status_code;
    std::string detail;
    std::string provider;
    std::string code;
};

/// The provider error envelope: for "anthropic" {"type": "error", "error": {"type", "message"}};
/// for every other name {"error": {"message", "type", "code"}}.
tollvane::json error_body(std::string_view provider, std::string_view message,
                          std::string_view code);

/// The answer the server writes for a Blocked: its status and error_body(), nothing else.
Answer blocked_answer(const Blocked& blocked);

// ---- Local key --------------------------------------------------------------------------------

/// The local key: LOCAL_API_KEY from the environment, or the built-in default when it is unset
/// or empty. Fixed when the server starts (load_local_api_key()).
const std::string& local_api_key();
/// Reads LOCAL_API_KEY from the environment again. Called by the server as it starts.
void load_local_api_key();

/// True when `x_api_key` is present, non-empty and the local key, or `authorization` is present,
/// non-empty and exactly "Bearer " followed by the local key. No trimming, no other scheme.
bool tollvane_authorized(std::optional<std::string_view> x_api_key,
                         std::optional<std::string_view> authorization);
/// tollvane_authorized() on the request's "x-api-key" and "Authorization" headers.
bool tollvane_authorized(const Request& request);
/// The guard of the state-changing management routes: throws Refusal 401 BAD_LOCAL_KEY unless
/// tollvane_authorized(request). Call it first thing in the handler.
void require_local_auth(const Request& request);

// ---- Management key ---------------------------------------------------------------------------

/// The message for a request that changes agents without the management key.
extern const std::string NO_MANAGEMENT_KEY;
/// The message for one that sent the local key instead: tools hold that key.
extern const std::string LOCAL_KEY_CANNOT_CHANGE;

/// Forgets the management key this process knows, so that the next guard takes it again from the
/// environment or the store (core::management_key()). Called by the server as it starts.
void load_management_key();

/// The guard of the management routes that change agents: passes when "x-api-key", or
/// "Authorization" as "Bearer " and the key, carries the management key (compared in constant
/// time). Throws Refusal 403 LOCAL_KEY_CANNOT_CHANGE when they carry the local key instead, 401
/// NO_MANAGEMENT_KEY otherwise, and 503 when the key cannot be read from the store. Any thread;
/// call it first thing in the handler.
void require_management_key(const Request& request);

// ---- Request heads ------------------------------------------------------------------------------

/// Why a request head is refused (400) before its body is read, or nothing: more than one Host
/// header (which one names the host would be guesswork), or a Transfer-Encoding other than one
/// header of exactly "chunked" (any case), or one beside a Content-Length (the body's end would be
/// ambiguous, and another reader could take it for a second request).
std::optional<std::string> head_refusal(const Request::Message& head);

// ---- Request bodies -----------------------------------------------------------------------------

/// The body parsed as JSON (any value). Throws Refusal 400 "Invalid JSON body" when it is not
/// JSON, not UTF-8, or empty.
tollvane::json parse_json_body(const Request& request);

/// The model of a proxied request: the body's "model" when it is a string, its JSON text when it
/// is another non-null value, else "unknown".
std::string model_of(const tollvane::json& body);

// ---- Streaming answers and route handlers
// --------------------------------------------------------

/// Raised by Exchange::write when the tool has gone away.
class ClientGone : public std::runtime_error {
  public:
    ClientGone() : std::runtime_error("the client closed the connection") {}
};

/// What an asynchronous handler holds while it serves one request: the request and, for event
/// streams, the connection to the tool. The thread of its connection's loop only.
class Exchange {
  public:
    virtual ~Exchange() = default;
    virtual Request& request() = 0;

    /// Waits until the request body has arrived whole; at once when it has. A route registered
    /// with BodyRead::by_route calls it before it first reads the body, and may look at the head
    /// and the store while the body is still on its way. Throws ClientGone when the connection
    /// ends first.
    virtual boost::asio::awaitable<void> receive_body() { co_return; }

    /// Sends the head of a streamed answer (chunked): `status`, then `headers` in order (they
    /// must include the Content-Type). After this the handler's returned Answer is ignored and the
    /// frame ends the stream when the handler returns.
    virtual boost::asio::awaitable<void> begin_stream(unsigned status,
                                                      const HeaderList& headers) = 0;
    /// Sends `data` as the next piece of the streamed answer. Throws ClientGone once the tool has
    /// disconnected. REQUIRES: begin_stream() was called.
    virtual boost::asio::awaitable<void> write(std::string_view data) = 0;
    virtual bool streaming() const = 0;
    /// True once the tool was seen to close its connection.
    virtual bool client_gone() const = 0;
    /// `hook` runs on the loop as soon as the tool is seen to disconnect while a stream is open
    /// (the relay uses it to cancel its wait for the provider). Replaces an earlier hook.
    virtual void on_client_gone(std::function<void()> hook) = 0;
};

/// A management route: runs on a worker thread; returns the answer or throws a refusal.
using SyncHandler = std::function<Answer(Request&)>;
/// A proxied route: runs on its connection's event loop; returns the answer (ignored once it began a stream)
/// or throws a refusal.
using AsyncHandler = std::function<boost::asio::awaitable<Answer>(Exchange&)>;

/// When a route's request body is read: before the handler runs, or when the handler asks for
/// it (Exchange::receive_body()).
enum class BodyRead { before, by_route };

/// The route table. Patterns are absolute paths whose segments are literal or "{name}", which
/// matches exactly one non-empty segment. Fill it before the server starts.
class Router {
  public:
    void add_sync(std::string_view method, std::string_view pattern, SyncHandler handler);
    void add_async(std::string_view method, std::string_view pattern, AsyncHandler handler,
                   BodyRead body = BodyRead::before);

    struct Route {
        std::string method;
        std::vector<std::string> segments;
        SyncHandler sync;
        AsyncHandler async;
        BodyRead body = BodyRead::before;
    };
    /// The route for `method` and `path`, with its parameters in `params`; nothing when none
    /// matches. `path_known` is set when some route matches the path with another method.
    const Route* match(std::string_view method, std::string_view path,
                       std::vector<std::pair<std::string, std::string>>& params,
                       bool& path_known) const;

  private:
    std::vector<Route> routes_;
};

}  // namespace tollvane::proxy
