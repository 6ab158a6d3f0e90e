#include "core_http.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "proxy/metering.hpp"
#include "proxy/proxy_server.hpp"
#include "proxy/upstream.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"

namespace core_test {

namespace {

using tollvane::test::LoopbackSocket;

LoopbackSocket connect_to(unsigned short port) {
    return LoopbackSocket::connect(port, 20);
}

/// Reads until `done(buffer)` or the peer closes; false on close/timeout before done.
template <typename Done>
bool read_more(LoopbackSocket& socket, std::string& buffer, Done done) {
    char chunk[16384];
    // Tested before the first recv, so text that an earlier call already buffered is found without
    // waiting for more bytes.
    while (!done(buffer)) {
        long n = socket.recv(chunk, sizeof chunk);
        if (n <= 0) return done(buffer);
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter because tolower is undefined for negative char values, which bytes
        // above 127 can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string head_text(const std::string& method, const std::string& target, const Headers& headers,
                      const std::string& body, const std::optional<std::string>& host,
                      unsigned short port) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    std::string h = host.value_or("127.0.0.1:" + std::to_string(port));
    if (h != "-") text += "Host: " + h + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
        has_length = has_length || iequals(name, "content-length");
    }
    // A caller's own Content-Length is kept, so a test can announce a length that differs from the
    // body. Otherwise a POST with no body still sends 0, while a GET with no body sends no length.
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // raw_exchange reads until the server closes, so without this header a kept-alive connection
    // would hold each request until the socket's time-out.
    text += "Connection: close\r\n\r\n";
    return text + body;
}

/// Parses a whole answer: status line, headers, body by Content-Length, chunks or close.
Response parse_response(const std::string& raw) {
    Response response;
    std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no answer head: " + raw);
    std::string head = raw.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // Skips the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 402 Payment Required" gives 402.
    response.status = static_cast<unsigned>(std::atoi(status_line.c_str() + 9));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 2;
    }
    std::string rest = raw.substr(head_end + 4);
    auto te = response.header("Transfer-Encoding");
    if (te && iequals(*te, "chunked")) {
        // Stays false until the zero-size chunk is seen, so a stream cut off midway is reported as
        // incomplete with the body received so far.
        response.complete = false;
        std::size_t at = 0;
        while (at < rest.size()) {
            std::size_t size_end = rest.find("\r\n", at);
            if (size_end == std::string::npos) break;
            std::size_t size = std::strtoul(rest.substr(at, size_end - at).c_str(), nullptr, 16);
            if (size == 0) {
                response.complete = true;
                break;
            }
            response.body += rest.substr(size_end + 2, size);
            // Steps over the size line, the data and the data's own line break. For
            // "5\r\nhello\r\n0\r\n\r\n", size_end is 1 and size is 5, so the next size line starts
            // at 1 + 2 + 5 + 2 = 10.
            at = size_end + 2 + size + 2;
        }
    } else if (auto length = response.header("Content-Length")) {
        std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
        // With a length of 10 and 4 bytes received, the answer is incomplete and the body holds
        // those 4; bytes past the length are dropped.
        response.complete = rest.size() >= size;
        response.body = rest.substr(0, size);
    } else {
        // With neither header the close itself marks the end, so complete keeps its default of
        // true.
        response.body = rest;
    }
    return response;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

tollvane::json Response::json() const {
    // The last argument turns exceptions off: a body that is not JSON gives a discarded value
    // instead of a throw.
    return tollvane::json::parse(body, nullptr, false);
}

std::string raw_exchange(unsigned short port, const std::string& bytes) {
    LoopbackSocket socket = connect_to(port);
    socket.send_all(bytes);
    std::string received;
    // The condition is never met, so only a close or time-out ends the reading.
    read_more(socket, received, [](const std::string&) { return false; });
    return received;
}

Response request(unsigned short port, const std::string& method, const std::string& target,
                 const Headers& headers, const std::string& body, std::optional<std::string> host) {
    return parse_response(raw_exchange(port, head_text(method, target, headers, body, host, port)));
}

// Returns once the request is sent. Even the answer's head is read only when read_until is called.
StreamClient::StreamClient(unsigned short port, const std::string& target, const Headers& headers,
                           const std::string& body) {
    socket_ = connect_to(port);
    socket_.send_all(head_text("POST", target, headers, body, std::nullopt, port));
}

StreamClient::~StreamClient() {
    close();
}

bool StreamClient::read_until(std::string_view text) {
    // Searches everything received since the start, so text seen earlier matches again at once.
    // Text split over two chunks does not match, because the framing lies between its halves.
    return read_more(socket_, received_, [text](const std::string& buffer) {
        return buffer.find(text) != std::string::npos;
    });
}

void StreamClient::close() {
    socket_.close();
}

// ---- The fixture
// --------------------------------------------------------------------------------------

ProxyTest::ProxyTest() = default;

void ProxyTest::SetUp() {
    ::unsetenv("LOCAL_API_KEY");
    ::unsetenv("PORT");
    ::unsetenv("PROXY_PORT");
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    // Must run before the loop below, which needs base_url(). The variables in turn must be set
    // before restart_server(), as the proxy reads its environment at start.
    provider_.start();
    for (const char* name : {"OPENAI", "ANTHROPIC", "GEMINI", "GROQ", "DEEPSEEK", "OPENROUTER"}) {
        ::setenv((std::string("TOLLVANE_UPSTREAM_") + name).c_str(), provider_.base_url().c_str(),
                 1);
    }
    restart_server();
}

void ProxyTest::TearDown() {
    // The proxy stops while its provider is still up. server_ is null if SetUp ended before
    // creating it.
    if (server_) server_->stop();
    server_.reset();
    provider_.stop();
}

void ProxyTest::restart_server(tollvane::proxy::ApiServer::Options options) {
    if (server_) server_->stop();
    // The old proxy is gone before the new one is built, so two never run over the same store. The
    // port may change, so call port() again afterwards.
    server_.reset();
    if (options.loops == 0) options.loops = DEFAULT_TEST_LOOPS;
    server_ = std::make_unique<tollvane::proxy::ApiServer>(std::move(options));
    server_->start();
}

std::string ProxyTest::make_agent(const std::string& provider, double limit_usd,
                                  const tollvane::json& changes, const tollvane::json& base_url) {
    tollvane::json agent = tollvane::store::create_agent(
        "agent " + provider, provider, "sk-agent-key-0123456789", limit_usd, "total", base_url);
    std::string id = agent["id"].get<std::string>();
    // Applied as a second step so that a test can set state such as spent_usd, for example to
    // start with an agent already over its limit.
    if (!changes.empty()) tollvane::store::update_agent(id, changes);
    return id;
}

Response ProxyTest::chat(const std::string& agent_id, const std::string& body,
                         const std::string& query, std::optional<Headers> headers) {
    // Headers given by the caller replace the Bearer header rather than add to it; Content-Type is
    // appended in both cases.
    Headers h = headers.value_or(BEARER);
    h.emplace_back("Content-Type", "application/json");
    std::string target = "/proxy/" + agent_id + "/v1/chat/completions";
    if (!query.empty()) target += "?" + query;
    return request(port(), "POST", target, h, body);
}

tollvane::json ProxyTest::logs(const std::string& agent_id) {
    return tollvane::store::list_logs(agent_id, 200);
}

tollvane::json ProxyTest::agent(const std::string& agent_id) {
    return tollvane::store::get_agent(agent_id).value();
}

// ---- Store failures and notifications
// ---------------------------------------------------------------

namespace {

/// Runs statements on the store's database through a connection of its own.
void sql(const std::filesystem::path& db, const std::string& statements) {
    sqlite3* con = nullptr;
    ASSERT_EQ(sqlite3_open(db.string().c_str(), &con), SQLITE_OK);
    // Waits up to 10 seconds for a lock held by the store's own connection instead of failing at
    // once as busy.
    sqlite3_busy_timeout(con, 10000);
    char* error = nullptr;
    int rc = sqlite3_exec(con, statements.c_str(), nullptr, nullptr, &error);
    // Copied before the buffer is freed. The result is asserted only after the connection is
    // closed, since a failed ASSERT leaves the function.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(con);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Both functions below build trigger names from these lists, giving 3 x 2 = 6 triggers such as
// fail_logs_INSERT; the names must match for healing to work.
constexpr const char* WRITTEN_TABLES[] = {"logs", "meta", "agents"};
constexpr const char* WRITES[] = {"INSERT", "UPDATE"};

}  // namespace

void break_writes(const std::filesystem::path& db) {
    std::string statements;
    for (const char* table : WRITTEN_TABLES) {
        for (const char* change : WRITES) {
            // Triggers belong to the database, so they also stop writes made through the store's
            // connection. They fire per row: an UPDATE that matches no row still succeeds. A
            // second call without heal_writes() between fails, as the names already exist.
            statements += std::string("CREATE TRIGGER fail_") + table + "_" + change + " BEFORE " +
                          change + " ON " + table +
                          " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;";
        }
    }
    sql(db, statements);
}

void heal_writes(const std::filesystem::path& db) {
    std::string statements;
    for (const char* table : WRITTEN_TABLES) {
        for (const char* change : WRITES) {
            statements += std::string("DROP TRIGGER fail_") + table + "_" + change + ";";
        }
    }
    sql(db, statements);
}

// The thread starts in the initialiser list and uses the mutex, condition variable and flags at
// once, so thread_ must stay the last member declared.
StoreLockHolder::StoreLockHolder()
    : thread_([this] {
          tollvane::store::detail::locked([this] {
              std::unique_lock l(m_);
              held_ = true;
              cv_.notify_all();
              // Waiting gives up m_ but not the store's lock, which is held until this callback
              // returns.
              cv_.wait(l, [this] { return released_; });
          });
      }) {
    std::unique_lock l(m_);
    // Construction ends only when the store's lock is really held, so a charge started next is
    // sure to wait.
    cv_.wait(l, [this] { return held_; });
}

StoreLockHolder::~StoreLockHolder() {
    release();
}

void StoreLockHolder::release() {
    {
        std::lock_guard l(m_);
        released_ = true;
        cv_.notify_all();
    }
    // Joined after m_ is dropped, because the thread needs m_ to wake and joining under it would
    // deadlock. The joinable check lets the destructor follow an explicit release().
    if (thread_.joinable()) thread_.join();
}

Notifications::Notifications() {
    tollvane::proxy::set_notify([this](const std::string& title, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(title, message);
    });
}

Notifications::~Notifications() {
    // The hook captures this object, so it must be removed before the members go. It is cleared,
    // not set back to an earlier hook.
    tollvane::proxy::set_notify(nullptr);
}

std::vector<std::pair<std::string, std::string>> Notifications::all() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy made under the lock, so a test can walk through it while further
    // notifications arrive.
    return seen;
}

}  // namespace core_test
