/*
 * Answers HTTP requests for the web folder and the JSON API from coroutines that share one
 * io_context. accept_loop() starts a session() per connection, and each request read there goes
 * through handle(), which applies the guards and then picks api() or static_file(). The token and
 * the bound port are set in Impl's constructor and not changed later, so the pool's threads read
 * them without a lock. Accepting starts only once run() or start() gives the io_context threads,
 * and those threads must be joined before Impl is destroyed.
 */
#include "dashboard/server.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#ifndef _WIN32
#include <signal.h>
#endif
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "dashboard/request_guard.hpp"
#include "dashboard/static_files.hpp"

namespace tollvane::dashboard::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// 1 MiB; session() answers a larger body with 413 and closes the connection.
constexpr std::size_t MAX_BODY = 1 << 20;
// Armed anew before each read and each write, so it also ends a keep-alive connection that stays
// idle for 30 seconds.
constexpr auto IO_TIMEOUT = std::chrono::seconds(30);
constexpr std::string_view TOKEN_PLACEHOLDER = "{{xsrf_token}}";

// Everything is same-origin: no script, style, font or image may come from anywhere else.
constexpr const char* CSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

void common_headers(Response& res) {
    res.set(http::field::server, "Tollvane");
    // The pages carry a token that lasts only as long as this server, so a copy cached across a
    // restart would echo one that no longer matches.
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", CSP);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Cross-Origin-Opener-Policy", "same-origin");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
}

Response make_response(const Request& req, http::status status, std::string_view type,
                       std::string body) {
    // The answer takes the request's HTTP version. Content-Length is not set here: session() adds
    // it with prepare_payload() once the body is final.
    Response res{status, req.version()};
    common_headers(res);
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    return res;
}

Response refusal(const Request& req, http::status status, const std::string& message) {
    json body = {{"detail", message}};
    return make_response(req, status, "application/json", body.dump());
}

std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view seg = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        // Empty segments are dropped, so "/api//runs/" gives "api" and "runs".
        if (!seg.empty()) out.emplace_back(seg);
    }
    return out;
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // The check is on the input, not on ss: inserting an empty file sets the fail bit of ss, yet
    // an empty file is a valid result.
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

#ifndef _WIN32
// SIGINT and SIGTERM while a run() serves: blocked in the thread that runs it, and so in every
// thread it starts (the pool's), and taken by a thread of their own with sigtimedwait(), which
// stops the server. No handler runs at all. A handler runs in whichever thread the kernel picks,
// and under ThreadSanitizer only when that thread next enters the detector's runtime: a SIGTERM
// that came as the server started was once never handled, and the dashboard served on.
class EndingSignals {
  public:
    // The mask is set before the watcher starts, because the thread inherits it and sigtimedwait()
    // needs the signals blocked. The old mask is kept for the destructor.
    explicit EndingSignals(std::function<void()> stop) : stop_(std::move(stop)) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        watcher_ = std::thread([this] { watch(); });
    }
    // The join takes up to one 100 ms step when no signal came. The mask is restored last, so a
    // signal still pending at that point is then delivered under the caller's own mask.
    ~EndingSignals() {
        done_.store(true);
        watcher_.join();
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

  private:
    void watch() {
        // How soon the watcher notices that the server stopped for another reason.
        const timespec step{0, 100'000'000};
        while (!done_.load()) {
            // A timeout or an interruption returns -1 and leads back to the test of done_. After
            // the first signal the watcher ends, since a single stop is enough.
            if (::sigtimedwait(&set_, nullptr, &step) > 0) {
                stop_();
                return;
            }
        }
    }

    std::function<void()> stop_;
    sigset_t set_;
    sigset_t previous_;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};
#endif

}  // namespace

struct Server::Impl {
    ServerOptions opt;
    std::filesystem::path root;
    std::string token;
    // Declared before the acceptor, which is built on it and so must be destroyed first.
    asio::io_context ioc;
    // The accept loop and the close that stops it take turns on this strand: the pool's threads
    // would otherwise close the acceptor while another starts the next accept on it.
    tcp::acceptor acceptor{asio::make_strand(ioc)};
    unsigned short bound_port = 0;
    std::vector<std::thread> threads;
    std::mutex log_mutex;

    explicit Impl(ServerOptions o) : opt(std::move(o)), token(new_token()) {
        std::error_code ec;
        // The canonical form has its symbolic links resolved. resolve_static() compares canonical
        // file paths with this root component by component, so a root left unresolved would make
        // it reject files that do lie inside.
        root = std::filesystem::canonical(opt.web_root, ec);
        if (ec || !std::filesystem::is_directory(root))
            throw std::runtime_error("no dashboard folder at " + opt.web_root.string());
        // make_address() parses numeric addresses only and would throw on the name "localhost".
        std::string address = opt.address == "localhost" ? "127.0.0.1" : opt.address;
        tcp::endpoint ep{asio::ip::make_address(address), opt.port};
        acceptor.open(ep.protocol());
        // On POSIX systems this lets a restarted dashboard bind its port while connections of the
        // previous one linger in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen(asio::socket_base::max_listen_connections);
        // With port 0 the system has now chosen a port. The Origin check needs this real number,
        // not the one in the options.
        bound_port = acceptor.local_endpoint().port();
    }

    // The guards run from the broadest to the narrowest: Host for every request, then Origin, then
    // the token for methods that change state. It runs synchronously inside the session's
    // coroutine, so a slow request holds one pool thread until it is answered.
    Response handle(Request& req) {
        const std::string method(req.method_string());
        // Names that are not this machine's are refused first: that is how a page of another
        // site, re-pointing its own name at 127.0.0.1, would otherwise read the API.
        auto host = req.find(http::field::host);
        if (host == req.end() || !host_allowed(host->value()))
            return refusal(req, http::status::forbidden,
                           "This dashboard only answers requests addressed to localhost or "
                           "127.0.0.1.");
        if (opt.check_origin) {
            auto origin = req.find(http::field::origin);
            // A missing Origin passes, since browsers leave it out of ordinary same-origin GETs
            // and command-line clients rarely send one. Requests that change state still face the
            // token check.
            if (origin != req.end() && !origin_allowed(origin->value(), bound_port))
                return refusal(req, http::status::forbidden,
                               "Requests from other web pages are refused.");
        }
        // Answered before routing, so handle_api() never sees OPTIONS. The reply has no
        // Access-Control headers, so it grants nothing to a cross-origin preflight.
        if (req.method() == http::verb::options) {
            Response res = make_response(req, http::status::no_content, "text/plain", "");
            res.set(http::field::allow, "GET, HEAD, POST, PUT, DELETE, OPTIONS");
            return res;
        }
        if (opt.check_xsrf && changes_state(method)) {
            // The token is taken from the header, not from the cookie: a browser attaches cookies
            // by itself, while the header has to be set by a script that knows the token.
            auto given = req.find(XSRF_HEADER);
            if (given == req.end() || !tokens_equal(given->value(), token))
                return refusal(req, http::status::forbidden,
                               "The anti-forgery token is missing or wrong — reload the page "
                               "and try again.");
        }
        Target target = split_target(req.target());
        // The slash in the prefix keeps a path such as /apix out of the API; it is looked up as a
        // file instead.
        if (target.path == "/api" || target.path.starts_with("/api/")) return api(req, target);
        return static_file(req, target);
    }

    Response api(Request& req, const Target& target) {
        auto decoded = percent_decode(target.path);
        if (!decoded) return refusal(req, http::status::bad_request, "Malformed request path.");
        ApiRequest areq;
        areq.method = std::string(req.method_string());
        // The API sees HEAD as GET, and session() later drops the body but keeps its length.
        if (areq.method == "HEAD") areq.method = "GET";
        areq.segments = split_segments(*decoded);
        // There is always a first segment to erase: handle() calls this only for /api or a path
        // below it, and decoding leaves that prefix unchanged.
        areq.segments.erase(areq.segments.begin());  // "api"
        areq.query = parse_query(target.query);
        // Moving the body out is fine here because the later steps use only the request's method,
        // target and keep-alive state.
        areq.body = std::move(req.body());
        // Sessions on different pool threads can be in this call at the same time, all sharing the
        // one opt.api.
        ApiReply reply = handle_api(areq, opt.api);
        Response res = make_response(req, static_cast<http::status>(reply.status),
                                     reply.content_type, std::move(reply.body));
        // set() replaces a field, so a reply header overrides a common one of the same name, and
        // of two equal names the last wins.
        for (auto& [name, value] : reply.headers) res.set(name, value);
        return res;
    }

    Response static_file(const Request& req, const Target& target) {
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            Response res = refusal(req, http::status::method_not_allowed,
                                   "Only GET and HEAD are answered here.");
            res.set(http::field::allow, "GET, HEAD");
            return res;
        }
        auto decoded = percent_decode(target.path);
        std::optional<std::filesystem::path> file;
        if (decoded) file = resolve_static(root, *decoded);
        // A malformed path, a forbidden one and a missing file all end in the same 404.
        if (!file)
            return make_response(req, http::status::not_found, "text/plain; charset=utf-8",
                                 "Not found\n");
        auto content = read_file(*file);
        if (!content)
            return make_response(req, http::status::internal_server_error,
                                 "text/plain; charset=utf-8", "Could not read the file\n");
        std::string_view type = content_type_for(*file);
        bool html = type.starts_with("text/html");
        if (html) {
            // Each search resumes behind the token just inserted, so the loop moves forward even
            // if the inserted text were to contain the placeholder.
            for (auto pos = content->find(TOKEN_PLACEHOLDER); pos != std::string::npos;
                 pos = content->find(TOKEN_PLACEHOLDER, pos + token.size()))
                content->replace(pos, TOKEN_PLACEHOLDER.size(), token);
        }
        Response res = make_response(req, http::status::ok, type, std::move(*content));
        // The cookie has no expiry, so it lasts for the browser session. It is not HttpOnly, which
        // leaves it readable by the page's scripts.
        if (html)
            res.set(http::field::set_cookie,
                    std::string(XSRF_COOKIE) + "=" + token + "; Path=/; SameSite=Strict");
        return res;
    }

    void log(const Request& req, const Response& res) {
        if (!opt.access_log) return;
        // Sessions log from several threads; the lock keeps each line in one piece.
        std::lock_guard lock(log_mutex);
        std::cerr << "[Tollvane] " << req.method_string() << ' ' << req.target() << " -> "
                  << res.result_int() << std::endl;
    }

    // The socket is taken by value so that the coroutine's frame owns it across suspensions.
    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Lives outside the loop because a read may already have taken in the start of the next
        // pipelined request.
        beast::flat_buffer buffer;
        for (;;) {
            // A Beast parser handles a single message, so each request needs a new one.
            http::request_parser<http::string_body> parser;
            parser.body_limit(MAX_BODY);
            stream.expires_after(IO_TIMEOUT);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec == http::error::body_limit) {
                Request head = parser.release();
                Response res = refusal(head, http::status::payload_too_large,
                                       "The request body is too large.");
                // The rest of the oversized body is still unread. On a kept connection it would be
                // parsed as the next request.
                res.keep_alive(false);
                res.prepare_payload();
                stream.expires_after(IO_TIMEOUT);
                co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
                break;
            }
            // Covers a client that closed, a timeout and malformed HTTP alike: the connection ends
            // without an answer.
            if (ec) break;
            Request req = parser.release();
            Response res;
            // An exception that left the coroutine would drop the connection, and the client would
            // get no answer at all.
            try {
                res = handle(req);
            } catch (const std::exception& e) {
                res = refusal(req, http::status::internal_server_error,
                              std::string("Unexpected error — ") + e.what());
            }
            bool keep = req.keep_alive();
            res.keep_alive(keep);
            res.prepare_payload();
            if (req.method() == http::verb::head) {
                // HEAD must state the length that GET would send: a page of 1200 bytes gives
                // Content-Length: 1200 and no body, so the size is saved before the body is
                // cleared.
                auto length = res.body().size();
                res.body().clear();
                res.content_length(length);
            }
            log(req, res);
            // A fresh limit for the write, so that time spent in handle() does not count against
            // it.
            stream.expires_after(IO_TIMEOUT);
            http::response_serializer<http::string_body> sr{res};
            // Split mode makes the serializer stop after the header, which is all that a HEAD
            // request gets.
            if (req.method() == http::verb::head) sr.split(true);
            auto [wec, wn] =
                req.method() == http::verb::head
                    ? co_await http::async_write_header(stream, sr,
                                                        asio::as_tuple(asio::use_awaitable))
                    : co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
            (void)wn;
            if (wec || !keep) break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Passing ioc gives the new socket the io_context's own executor rather than the
            // acceptor's strand, so sessions can run in parallel.
            auto [ec, socket] =
                co_await acceptor.async_accept(ioc, asio::as_tuple(asio::use_awaitable));
            // Reported when stop() closes the acceptor under a pending accept.
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;  // a connection that failed before it was accepted
            asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
        }
    }

    void spawn_threads(int count) {
        // run() does not return for lack of work while an accept is pending.
        for (int i = 0; i < count; ++i) threads.emplace_back([this] { ioc.run(); });
    }

    // Only queues the work and returns, so the server may still be running for a moment. A stop
    // requested before any thread runs the io_context waits in its queue and takes effect when one
    // does.
    void stop() {
        asio::post(acceptor.get_executor(), [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
            ioc.stop();
        });
    }

    // Must not be called from a pool thread, which would then join itself. Clearing the list makes
    // a second call, such as the destructor's after run(), do nothing.
    void join() {
        for (auto& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
    }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // Nothing is accepted yet. Clients that connect before run() or start() wait in the listen
    // queue.
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

Server::~Server() {
    // Stops the io_context directly instead of posting, because a posted stop would never run if
    // no thread was serving.
    impl_->ioc.stop();
    impl_->join();
}

unsigned short Server::port() const {
    return impl_->bound_port;
}

const std::string& Server::xsrf_token() const {
    return impl_->token;
}

void Server::run() {
#ifdef _WIN32
    asio::signal_set signals(impl_->ioc, SIGINT, SIGTERM);
    signals.async_wait([this](const beast::error_code& ec, int) {
        // The wait also completes with an error when it is cancelled, which is no request to stop.
        if (!ec) impl_->stop();
    });
#else
    // One that came before, while a process held them back as it started (the launcher starts
    // its dashboard child so), stops the server at once.
    const EndingSignals ending([this] { impl_->stop(); });
#endif
    // The calling thread counts as one of the pool: 4 threads means 3 started here, and 0 or 1
    // means none. They start after the signals are blocked and so inherit the mask.
    impl_->spawn_threads(std::max(0, impl_->opt.threads - 1));
    impl_->ioc.run();
    impl_->join();
}

void Server::start() {
    // The caller does not serve here, so all 4 of 4 threads are started, and at least one even
    // when the option is 0.
    impl_->spawn_threads(std::max(1, impl_->opt.threads));
}

void Server::stop() {
    impl_->stop();
}

}  // namespace tollvane::dashboard::detail
