// The server: listener, connections, the Host filter and CORS layer, routing and the answers of
// refusals and failures. Every connection is a coroutine on one of several event loops.
//
// Why several loops: one loop thread carried every call's whole CPU cost (the kernel's socket
// work, curl, reading and routing the request) and ran out at about 7,000 calls a second, well
// below what a busy set of agents may ask. So the server runs a few loops, each an io_context on a
// thread of its own with its own connections and its own provider client (and connection pool);
// nothing of a call in flight is shared between loops. The first loop accepts and hands each new
// socket to the next loop in turn (the socket is made on that loop's context), which serves it
// until it closes: this works alike on every platform, without one listening socket per loop.
// What all loops share is thread-safe on purpose: the route table and the local key (read only),
// the body budget (atomic), the metering state (metering.cpp) and the store, whose charging
// thread posts each charge's outcome back to the loop of the call that made it.
#include "proxy/proxy_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <latch>
#include <list>
#include <mutex>
#include <thread>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/text.hpp"
#include "proxy/client.hpp"
#include "proxy/client_loop.hpp"
#include "proxy/frame.hpp"
#include "proxy/routes.hpp"
#include "proxy/sockets.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
/// How long a connection may sit idle, or take to deliver a request, before it is closed.
constexpr std::chrono::seconds IDLE_TIMEOUT{120};
/// How long a whole answer may take to write to a tool.
constexpr std::chrono::seconds WRITE_TIMEOUT{120};
/// How long the rest of a refused request is read and dropped before its connection closes.
constexpr std::chrono::seconds LINGER_TIMEOUT{2};

/// How many times a body counts against the body budget: the body as received (which the route
/// keeps and sends, shared) and the one copy a route may make of it while it holds it, its parse
/// or an amended body (the chat route's with the usage option added, sent beside the original
/// that a retry without the option needs).
constexpr std::uint64_t BODY_COPIES = 2;

/// Once bodies of this many bytes in all have been held since memory was last given back, the
/// moment none is held any more gives back what they left.
constexpr std::uint64_t GIVE_BACK_AFTER_BYTES = 64ull << 20;

/// Request bodies of up to 32 MB come and go, many at once. glibc's mmap threshold follows the
/// largest block freed, so after a first large body later ones come from the heap, whose freed
/// memory glibc keeps: a burst of them left the process hundreds of MB larger for good. Giving
/// the free memory back after such a burst (malloc_trim(3)) costs one pass over the heap then;
/// a fixed low threshold instead made every body of a megabyte or more map and fault in fresh
/// pages for each of its copies, about 2.5 ms more for a 1 MB body. Process-wide.
void give_back_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

constexpr std::string_view CORS_ORIGINS[] = {"http://localhost:8501", "http://127.0.0.1:8501"};
constexpr std::string_view CORS_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

std::optional<std::string_view> allowed_origin(const Request& request) {
    auto origin = request.header("Origin");
    if (!origin) return std::nullopt;
    for (std::string_view allowed : CORS_ORIGINS) {
        if (*origin == allowed) return origin;
    }
    return std::nullopt;
}

/// "HTTP/1.x {status} {reason}\r\n", with room for the fields that follow.
std::string status_line(unsigned version, unsigned status) {
    std::string head;
    head.reserve(512);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += http::obsolete_reason(static_cast<http::status>(status));
    head += "\r\n";
    return head;
}

/// Appends "name: value\r\n". A field whose name or value holds a line break is left out: it
/// would end the head early, or add fields nobody meant to send.
void add_field(std::string& head, std::string_view name, std::string_view value) {
    if (name.find_first_of("\r\n") != std::string_view::npos ||
        value.find_first_of("\r\n") != std::string_view::npos)
        return;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
}

void log_warning(std::string_view what) {
    try {
        std::cerr << "[Tollvane] warning: " << what << std::endl;
    } catch (...) {
    }
}

}  // namespace

// ---- One connection
// ---------------------------------------------------------------------------------

struct ApiServer::Impl {
    class BodyHold;
    class Connection;

    /// One event loop and what lives on it. Its connections list is touched on its thread only.
    struct Loop {
        std::list<Connection*> connections;
        asio::io_context io{1};
        /// Keeps run() going while the loop has nothing to do; dropped when it stops.
        asio::executor_work_guard<asio::io_context::executor_type> idle{io.get_executor()};
    };

    explicit Impl(Options options);

    awaitable<void> accept_loop();
    awaitable<void> session(Loop& loop, tcp::socket socket);
    awaitable<void> shutdown(Loop& loop);
    /// Runs `loop` on the calling thread until it stops.
    void serve(Loop& loop);

    Options options;
    asio::thread_pool workers;
    Router router;
    unsigned short port = 0;
    /// Bytes of request bodies held by all connections of every loop now.
    std::atomic<std::uint64_t> bodies_held{0};
    /// The body bytes held and let go since free memory was last given back.
    std::atomic<std::uint64_t> held_since_give_back{0};
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::mutex run_mutex;
    // Set once every loop has opened its store connections and the first accepts (or run()
    // returned without serving); start() waits for it.
    std::mutex ready_mutex;
    std::condition_variable ready_cv;
    bool ready = false;
    void set_ready() {
        {
            std::lock_guard<std::mutex> lock(ready_mutex);
            ready = true;
        }
        ready_cv.notify_all();
    }
    /// Declared after what their connections use, so that connections destroyed with a loop
    /// still find it; loops[0] accepts.
    std::vector<std::unique_ptr<Loop>> loops;
    tcp::acceptor acceptor;
    std::size_t next_loop = 0;  // the first loop's thread only
};

namespace {
/// The server whose loop runs on this thread, if any: stop() from there must not join itself.
thread_local const ApiServer::Impl* t_serving = nullptr;
}  // namespace

/// The part of the body budget that one request holds, from its head until its answer is sent:
/// BODY_COPIES times its body, as received.
class ApiServer::Impl::BodyHold {
  public:
    explicit BodyHold(Impl& server) : server_(server) {}
    ~BodyHold() { release(); }
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;

    /// Grows the hold to that of a body of `body_bytes`; false (and unchanged) when that would
    /// pass the budget.
    bool grow_to(std::uint64_t body_bytes) {
        const std::uint64_t bytes = body_bytes * BODY_COPIES;
        if (bytes <= held_) return true;
        const std::uint64_t more = bytes - held_;
        // Connections on other loops take from the same budget at the same time.
        std::uint64_t now = server_.bodies_held.load(std::memory_order_relaxed);
        do {
            if (now + more > server_.options.body_budget) return false;
        } while (
            !server_.bodies_held.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
        held_ = bytes;
        return true;
    }
    /// Gives the whole hold back (a refused request keeps nothing of its body).
    void release() {
        if (held_ == 0) return;
        const std::uint64_t since = server_.held_since_give_back.fetch_add(held_) + held_;
        const std::uint64_t left = server_.bodies_held.fetch_sub(held_) - held_;
        held_ = 0;
        // The last body of a large burst: what the burst left is given back once, here.
        if (left == 0 && since >= GIVE_BACK_AFTER_BYTES &&
            server_.held_since_give_back.exchange(0) >= GIVE_BACK_AFTER_BYTES) {
            give_back_free_memory();
        }
    }

  private:
    Impl& server_;
    std::uint64_t held_ = 0;
};

class ApiServer::Impl::Connection final : public Exchange {
  public:
    Connection(Impl& server, Loop& loop, tcp::socket socket)
        : server_(server), loop_(loop), stream_(std::move(socket)) {
        loop_.connections.push_back(this);
        self_ = std::prev(loop_.connections.end());
        // Beast reads at most the buffer's free space at a time: room for large pieces keeps a
        // big body from arriving in a thousand small reads.
        buffer_.reserve(READ_BUFFER_BYTES);
    }
    ~Connection() override { loop_.connections.erase(self_); }

    awaitable<void> serve();
    /// Ends the connection for the server's shutdown: a stream in flight learns that its tool is
    /// gone, so its relay charges what it has seen, waits for the commit and ends.
    void abandon() {
        close();
        mark_gone();
    }
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    // Exchange
    Request& request() override { return *request_; }
    awaitable<void> receive_body() override;
    awaitable<void> begin_stream(unsigned status, const HeaderList& headers) override;
    awaitable<void> write(std::string_view data) override;
    bool streaming() const override { return streaming_; }
    bool client_gone() const override { return gone_; }
    void on_client_gone(std::function<void()> hook) override { gone_hook_ = std::move(hook); }

  private:
    awaitable<bool> handle(Request::Message& message);
    awaitable<beast::error_code> read_sized_body(Request::Message& message, std::uint64_t length);
    awaitable<bool> drain_body();
    awaitable<void> linger();
    Answer too_busy() const;
    awaitable<Answer> dispatch(Request& request, bool& handled_stream);
    awaitable<void> send(Answer answer, unsigned version, bool keep_alive);
    awaitable<void> end_stream();
    void watch_disconnect();
    void add_cors(HeaderList& headers) const;
    void mark_gone();

    Impl& server_;
    Loop& loop_;
    std::list<Connection*>::iterator self_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    Request* request_ = nullptr;
    /// The message whose body of this length is still to be read (its route reads it itself).
    Request::Message* unread_message_ = nullptr;
    std::uint64_t unread_length_ = 0;
    std::optional<std::string_view> origin_;
    bool streaming_ = false;
    bool chunked_ = true;
    bool gone_ = false;
    bool watching_ = false;
    std::function<void()> gone_hook_;
};

awaitable<void> ApiServer::Impl::Connection::serve() {
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(MAX_HEADER_BYTES);
        parser.body_limit(MAX_BODY_BYTES);
        stream_.expires_after(IDLE_TIMEOUT);
        auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, use_nothrow);
        (void)n;
        std::optional<Answer> refusal;
        // Held until the answer is sent: the body lives in the request, or in its upstream call.
        BodyHold hold(server_);
        if (!ec) {
            if (auto why = head_refusal(parser.get())) {
                refusal = Answer::detail(400, *why);
            } else if (!hold.grow_to(parser.content_length().value_or(0))) {
                refusal = too_busy();
            }
        }
        if (!ec && !refusal) {
            // A client that waits for permission before sending a large body gets it at once.
            auto expect = parser.get().find(http::field::expect);
            if (expect != parser.get().end() && ascii_iequals(expect->value(), "100-continue")) {
                static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] =
                    co_await asio::async_write(stream_, asio::buffer(cont), use_nothrow);
                (void)wn;
                if (wec) co_return;
            }
            if (parser.chunked()) {
                // The size is learnt as the chunks arrive: the hold grows with them.
                while (!ec && !parser.is_done()) {
                    std::tie(ec, n) =
                        co_await http::async_read_some(stream_, buffer_, parser, use_nothrow);
                    if (!ec && !hold.grow_to(parser.get().body().size())) refusal = too_busy();
                    if (refusal) break;
                }
            } else if (auto length = parser.content_length(); length && !parser.is_done()) {
                // Read when the route asks for it, or before a route that does not.
                unread_message_ = &parser.get();
                unread_length_ = *length;
            } else {
                std::tie(ec, n) = co_await http::async_read(stream_, buffer_, parser, use_nothrow);
            }
        }
        if (refusal) {
        } else if (ec == http::error::header_limit) {
            refusal = Answer::detail(431, "Request header fields too large");
        } else if (ec == http::error::body_limit) {
            refusal = Answer::detail(413, "Request body too large (the limit is 32 MB)");
        } else if (ec) {
            // A parse error of a request that did arrive is answered; a connection that closed,
            // went idle or broke off mid-request just ends.
            bool parse_error =
                ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message;
            if (!parse_error) co_return;
            refusal = Answer::detail(400, "Malformed HTTP request");
        }
        if (refusal) {
            hold.release();
            parser.release();  // what was read of the body goes too
            stream_.expires_after(std::chrono::seconds(5));
            co_await send(std::move(*refusal), 11, false);
            co_await linger();
            co_return;
        }
        stream_.expires_never();
        bool keep_alive = co_await handle(parser.get());
        // A route that answered without its body leaves it to be read past here.
        if (!co_await drain_body()) co_return;
        if (!keep_alive || server_.stopping) co_return;
    }
}

// A body of known length is read straight into its final place, in pieces as large as the socket
// holds: through the parser it would arrive 64 KB at a time, each piece copied once more. Spare
// room is kept after it, so that the routes' JSON reader parses it in place.
awaitable<beast::error_code> ApiServer::Impl::Connection::read_sized_body(Request::Message& message,
                                                                          std::uint64_t length) {
    std::string& body = message.body();
    const auto size = static_cast<std::size_t>(length);
    body.reserve(size + BODY_PADDING);
    body.resize(size);
    std::size_t have = asio::buffer_copy(asio::buffer(body), buffer_.data());
    buffer_.consume(have);
    while (have < size) {
        auto [ec, got] = co_await stream_.async_read_some(
            asio::buffer(body.data() + have, size - have), use_nothrow);
        if (ec) co_return ec;
        have += got;
    }
    co_return beast::error_code{};
}

awaitable<void> ApiServer::Impl::Connection::receive_body() {
    if (unread_message_ == nullptr) co_return;
    Request::Message& message = *unread_message_;
    unread_message_ = nullptr;
    stream_.expires_after(IDLE_TIMEOUT);
    beast::error_code ec = co_await read_sized_body(message, unread_length_);
    stream_.expires_never();
    if (ec) {
        gone_ = true;
        throw ClientGone();
    }
}

/// Reads the body a route left unread, so that the next request on the connection starts where
/// it should; false when the connection ended first.
awaitable<bool> ApiServer::Impl::Connection::drain_body() {
    if (unread_message_ == nullptr) co_return true;
    try {
        co_await receive_body();
    } catch (const ClientGone&) {
        co_return false;
    }
    co_return true;
}

// Closing at once with unread request bytes would reset the connection, and the tool could lose
// the refusal just sent; the rest is read and dropped for a moment first.
awaitable<void> ApiServer::Impl::Connection::linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(LINGER_TIMEOUT);
    std::array<char, 16384> sink;
    std::uint64_t dropped = 0;
    while (dropped <= MAX_BODY_BYTES + MAX_HEADER_BYTES) {
        auto [ec, got] = co_await stream_.async_read_some(asio::buffer(sink), use_nothrow);
        if (ec) break;
        dropped += got;
    }
    stream_.expires_never();
}

Answer ApiServer::Impl::Connection::too_busy() const {
    Answer answer = Answer::detail(
        503, "Tollvane is holding " + std::to_string(server_.options.body_budget >> 20) +
                 " MB of request bodies from other calls already \u2014 nothing was sent to the "
                 "provider. Try again in a moment.");
    answer.headers.emplace_back("Retry-After", "1");
    return answer;
}

void ApiServer::Impl::Connection::add_cors(HeaderList& headers) const {
    if (!origin_) return;
    headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin_));
    headers.emplace_back("Vary", "Origin");
}

awaitable<bool> ApiServer::Impl::Connection::handle(Request::Message& message) {
    Request request(message);
    request_ = &request;
    streaming_ = false;
    gone_ = false;
    gone_hook_ = nullptr;
    origin_.reset();
    bool keep_alive = message.keep_alive();
    unsigned version = message.version();

    // Host filter: nothing else sees a request for a foreign host.
    if (auto host = request.header("Host"); !host || !host_allowed(*host)) {
        if (!co_await drain_body()) co_return false;
        co_await send(Answer::detail(400, "Invalid host header"), version, false);
        request_ = nullptr;
        co_return false;
    }

    // CORS: preflights are answered here, for the dashboard origins only.
    origin_ = allowed_origin(request);
    auto requested_method = request.header("Access-Control-Request-Method");
    if (message.method() == http::verb::options && requested_method && request.header("Origin")) {
        if (!co_await drain_body()) co_return false;
        Answer answer;
        answer.content_type = "text/plain; charset=utf-8";
        if (origin_) {
            answer.body = "OK";
            answer.headers.emplace_back("Access-Control-Allow-Methods", std::string(CORS_METHODS));
            if (auto asked = request.header("Access-Control-Request-Headers")) {
                answer.headers.emplace_back("Access-Control-Allow-Headers", std::string(*asked));
            }
            answer.headers.emplace_back("Access-Control-Max-Age", "600");
        } else {
            answer.status = 400;
            answer.body = "Disallowed CORS origin";
        }
        if (origin_) add_cors(answer.headers);
        co_await send(std::move(answer), version, keep_alive);
        request_ = nullptr;
        co_return keep_alive;
    }

    bool streamed = false;
    Answer answer = co_await dispatch(request, streamed);
    if (gone_ && !streamed) {
        // The connection ended while the route read the body.
        request_ = nullptr;
        co_return false;
    }
    if (streamed) {
        bool ended = !gone_;
        if (ended) {
            co_await end_stream();
        }
        request_ = nullptr;
        co_return ended&& chunked_&& keep_alive && !gone_;
    }
    add_cors(answer.headers);
    co_await send(std::move(answer), version, keep_alive);
    request_ = nullptr;
    co_return keep_alive;
}

awaitable<Answer> ApiServer::Impl::Connection::dispatch(Request& request, bool& streamed) {
    bool path_known = false;
    const Router::Route* route =
        server_.router.match(request.method(), request.path(), request.params(), path_known);
    if (route == nullptr || route->sync || route->body == BodyRead::before) {
        if (!co_await drain_body()) {
            streamed = false;
            co_return Answer{};
        }
    }
    if (route == nullptr) {
        if (path_known) co_return Answer::detail(405, "Method Not Allowed");
        co_return Answer::detail(404, "Not Found");
    }
    std::exception_ptr failure;
    try {
        if (route->sync) {
            // Management routes run on a worker thread and resume with their answer on this
            // connection's loop (the awaiting coroutine's executor gets the completion).
            const SyncHandler& handler = route->sync;
            Answer answer = co_await asio::co_spawn(
                server_.workers,
                [&handler, &request]() -> awaitable<Answer> { co_return handler(request); },
                asio::use_awaitable);
            co_return answer;
        }
        Answer answer = co_await route->async(*this);
        streamed = streaming_;
        co_return answer;
    } catch (...) {
        failure = std::current_exception();
    }
    streamed = streaming_;
    if (streaming_) {
        // The head is out: nothing can be answered any more. The connection ends here without
        // the closing chunk, so the tool sees a broken answer, not a short complete one.
        try {
            std::rethrow_exception(failure);
        } catch (const ClientGone&) {
        } catch (const UpstreamError& e) {
            log_warning(std::string("stream cut off by the provider: ") + e.what());
        } catch (const std::exception& e) {
            log_warning(std::string("stream ended by a failure: ") + e.what());
        } catch (...) {
        }
        gone_ = true;
        co_return Answer{};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const Blocked& blocked) {
        co_return blocked_answer(blocked);
    } catch (const Refusal& refusal) {
        co_return Answer::detail(refusal.status(), refusal.what());
    } catch (const ClientGone&) {
        gone_ = true;
        co_return Answer{};
    } catch (const std::exception& e) {
        log_warning(std::string(request.method()) + " " + std::string(request.path()) +
                    " failed: " + e.what());
    } catch (...) {
        log_warning(std::string(request.method()) + " " + std::string(request.path()) + " failed");
    }
    co_return Answer::detail(500, "Internal Server Error");
}

awaitable<void> ApiServer::Impl::Connection::send(Answer answer, unsigned version,
                                                  bool keep_alive) {
    // The head is written into one buffer and goes out with the body in one write.
    const unsigned status = answer.status;
    const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    std::string head = status_line(version, status);
    add_field(head, "Content-Type", answer.content_type);
    for (const auto& [name, value] : answer.headers) add_field(head, name, value);
    if (!bodiless) add_field(head, "Content-Length", std::to_string(answer.body.size()));
    if (version == 10 && keep_alive) add_field(head, "Connection", "keep-alive");
    if (version != 10 && !keep_alive) add_field(head, "Connection", "close");
    head += "\r\n";
    std::array<asio::const_buffer, 2> pieces = {
        asio::buffer(head), asio::buffer(answer.body.data(), bodiless ? 0 : answer.body.size())};
    stream_.expires_after(WRITE_TIMEOUT);
    auto [ec, n] = co_await asio::async_write(stream_, pieces, use_nothrow);
    (void)n;
    stream_.expires_never();
    if (ec) gone_ = true;
}

awaitable<void> ApiServer::Impl::Connection::begin_stream(unsigned status,
                                                          const HeaderList& headers) {
    unsigned version = request_->message().version();
    chunked_ = version != 10;
    std::string head = status_line(version, status);
    HeaderList all = headers;
    add_cors(all);
    for (const auto& [name, value] : all) add_field(head, name, value);
    head += chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
    streaming_ = true;
    stream_.expires_after(WRITE_TIMEOUT);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head), use_nothrow);
    (void)n;
    stream_.expires_never();
    if (ec) {
        mark_gone();
        throw ClientGone();
    }
    watch_disconnect();
}

awaitable<void> ApiServer::Impl::Connection::write(std::string_view data) {
    if (gone_) throw ClientGone();
    if (data.empty()) co_return;
    char size_line[24];
    int size_len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    std::array<asio::const_buffer, 3> pieces = {
        asio::buffer(size_line, static_cast<std::size_t>(size_len)), asio::buffer(data),
        asio::buffer("\r\n", 2)};
    stream_.expires_after(WRITE_TIMEOUT);
    boost::system::error_code ec;
    if (chunked_) {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream_, pieces, use_nothrow);
    } else {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(stream_, asio::buffer(data), use_nothrow);
    }
    stream_.expires_never();
    if (ec) {
        mark_gone();
        throw ClientGone();
    }
}

awaitable<void> ApiServer::Impl::Connection::end_stream() {
    if (watching_) {
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
        watching_ = false;
    }
    if (!chunked_) co_return;
    static constexpr std::string_view last = "0\r\n\r\n";
    stream_.expires_after(WRITE_TIMEOUT);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(last), use_nothrow);
    (void)n;
    stream_.expires_never();
    if (ec) gone_ = true;
}

void ApiServer::Impl::Connection::mark_gone() {
    if (gone_) return;
    gone_ = true;
    if (gone_hook_) {
        auto hook = std::move(gone_hook_);
        gone_hook_ = nullptr;
        hook();
    }
}

// While a stream is open the tool sends nothing; its socket turning readable means it closed
// the connection (or pipelined a request, which is left for later).
void ApiServer::Impl::Connection::watch_disconnect() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [this](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted || !watching_ || !streaming_) return;
        if (!ec) {
            switch (detail::peek_peer(stream_.socket().native_handle())) {
                case detail::PeerState::sent_data:
                    watching_ = false;
                    return;
                case detail::PeerState::quiet:
                    watch_disconnect();
                    return;
                case detail::PeerState::closed:
                    break;
            }
        }
        watching_ = false;
        mark_gone();
    });
}

// ---- The server
// ----------------------------------------------------------------------------------

unsigned default_loop_count() {
    // Half the hardware threads leaves the other half to the tools, the provider connections'
    // kernel work and the charging thread; beyond 4 loops a desktop's calls gain little, and each
    // loop holds a provider pool and a store connection of its own.
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp(hardware / 2, 1u, 4u);
}

namespace {

std::vector<std::unique_ptr<ApiServer::Impl::Loop>> make_loops(unsigned count) {
    std::vector<std::unique_ptr<ApiServer::Impl::Loop>> loops;
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
        loops.push_back(std::make_unique<ApiServer::Impl::Loop>());
    }
    return loops;
}

}  // namespace

ApiServer::Impl::Impl(Options opts)
    : options(std::move(opts)),
      workers(options.workers),
      loops(make_loops(options.loops != 0 ? options.loops : default_loop_count())),
      acceptor(loops.front()->io) {
    load_local_api_key();
    load_management_key();
    register_chat_routes(router);
    register_management_routes(router);
    register_responses_routes(router);
    register_embeddings_routes(router);
    register_messages_routes(router);
    if (options.extra_routes) options.extra_routes(router);

    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) +
                                 ": " + ec.message());
    }
    port = acceptor.local_endpoint().port();
}

awaitable<void> ApiServer::Impl::accept_loop() {
    for (;;) {
        // Each accepted socket is made on the context of the loop that will serve it.
        Loop& target = *loops[next_loop];
        auto [ec, socket] = co_await acceptor.async_accept(target.io, use_nothrow);
        if (ec) {
            if (!acceptor.is_open() || stopping) co_return;
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
                // Out of file descriptors: wait a moment instead of spinning.
                asio::steady_timer pause(loops.front()->io, std::chrono::milliseconds(50));
                co_await pause.async_wait(use_nothrow);
            }
            continue;
        }
        next_loop = (next_loop + 1) % loops.size();
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(target.io, session(target, std::move(socket)), asio::detached);
    }
}

awaitable<void> ApiServer::Impl::session(Loop& loop, tcp::socket socket) {
    // Accepted while the server began to stop: this loop's shutdown may have closed its
    // connections already (both run on this thread, and stopping is set before it is started).
    if (stopping) co_return;
    Connection connection(*this, loop, std::move(socket));
    try {
        co_await connection.serve();
    } catch (const std::exception& e) {
        log_warning(std::string("connection ended by a failure: ") + e.what());
    }
    connection.close();
}

// Runs on `loop`'s own thread, as every loop's shutdown does at the same time.
awaitable<void> ApiServer::Impl::shutdown(Loop& loop) {
    boost::system::error_code ignored;
    if (&loop == loops.front().get()) acceptor.close(ignored);
    // Copied: a connection whose stream ends at once may leave the list meanwhile.
    const std::vector<Connection*> open(loop.connections.begin(), loop.connections.end());
    for (Connection* connection : open) connection->abandon();
    // Let every connection end (their transfers are charged and released as they unwind, and
    // each waits for its charge's commit, which the charging thread posts back to this loop).
    asio::steady_timer wait(loop.io);
    for (int i = 0; i < 2000 && !loop.connections.empty(); ++i) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(use_nothrow);
    }
    // The client belongs to this thread: it is closed here, not by whichever thread stops.
    detail::close_client();
    loop.idle.reset();
    loop.io.stop();
}

void ApiServer::Impl::serve(Loop& loop) {
    t_serving = this;
    detail::bind_client_loop(loop.io);
    try {
        loop.io.run();
    } catch (const std::exception& e) {
        log_warning(std::string("event loop ended by a failure: ") + e.what());
    }
    t_serving = nullptr;
}

ApiServer::ApiServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ApiServer::~ApiServer() {
    stop();
    impl_->workers.join();
}

unsigned short ApiServer::port() const {
    return impl_->port;
}

unsigned ApiServer::loops() const {
    return static_cast<unsigned>(impl_->loops.size());
}

void ApiServer::run() {
    std::lock_guard<std::mutex> lock(impl_->run_mutex);
    struct ReadyOnReturn {  // start() waits for it whichever way run() ends
        Impl& impl;
        ~ReadyOnReturn() { impl.set_ready(); }
    } ready_on_return{*impl_};
    if (impl_->stopping) return;
    // Every loop opens its store connections before the first call is accepted: opening one may
    // wait for a write under way (see open_thread_connections), and a call handed to a loop
    // still opening would wait too.
    std::latch ready(static_cast<std::ptrdiff_t>(impl_->loops.size()));
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
        Impl::Loop& loop = *impl_->loops[i];
        others.emplace_back([this, &loop, &ready] {
            store::open_thread_connections();
            ready.count_down();
            impl_->serve(loop);
        });
    }
    Impl::Loop& first = *impl_->loops.front();
    store::open_thread_connections();
    try {
        // The write probe before the first call, which then does not wait for the room it makes.
        store::ensure_charge_room();
    } catch (...) {
        // The store cannot be written: the first chargeable call probes again and is refused.
    }
    ready.arrive_and_wait();
    asio::co_spawn(first.io, impl_->accept_loop(), asio::detached);
    impl_->set_ready();
    impl_->serve(first);
    for (std::thread& other : others) other.join();
}

void ApiServer::start() {
    impl_->thread = std::thread([this] { run(); });
    // Returns serving: nothing of the start-up runs on the loops any more when the caller goes
    // on (the first use of SQLite reads the environment, which a caller may be changing).
    std::unique_lock<std::mutex> lock(impl_->ready_mutex);
    impl_->ready_cv.wait(lock, [&] { return impl_->ready; });
}

void ApiServer::stop() {
    bool was_stopping = impl_->stopping.exchange(true);
    if (!was_stopping) {
        for (auto& loop : impl_->loops) {
            asio::co_spawn(loop->io, impl_->shutdown(*loop), asio::detached);
        }
    }
    if (t_serving == impl_.get()) return;  // a loop of this server: it cannot wait for itself
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
}

void run_api_server(unsigned short port, std::function<void()> on_listening) {
    ApiServer::Options options;
    options.port = port;
    ApiServer server(std::move(options));
    if (on_listening) on_listening();
    server.run();
}

}  // namespace tollvane::proxy
