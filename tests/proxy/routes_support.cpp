/*
 * Runs a real proxy server and a scripted provider inside the test process, and gives the tests a
 * small blocking HTTP client to reach the server over loopback. SetUp starts the provider first,
 * because its address goes into the environment variables that send the named providers to it, and
 * then the server. Test calls end in http_call, which opens a new connection for each request,
 * while call_and_hang_up handles the client that leaves early. Agents and logs go straight through
 * the store, so checking them does not depend on another HTTP route.
 */
#include "routes_support.hpp"

#include <strings.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>

#include "store/storage.hpp"

namespace tollvane::routes_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// HTTP header names ignore case. The sizes are compared first because string_view has no
// terminator, and strncasecmp must not read past the shorter name.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Builds an HTTP/1.1 request; 11 is how Beast writes that version.
http::request<http::string_body> build_request(std::uint16_t port, const std::string& method,
                                               const std::string& target, const Headers& headers,
                                               const std::string& body) {
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    for (const auto& [k, v] : headers) req.insert(k, v);
    // A default that gives way to the caller's own content type and is left out when there is no
    // body.
    if (!body.empty() && req.find(http::field::content_type) == req.end()) {
        req.set(http::field::content_type, "application/json");
    }
    req.body() = body;
    // Must follow the body assignment, since it works out Content-Length from it.
    req.prepare_payload();
    return req;
}

}  // namespace

// Returns the first match if a header is repeated, and nullopt if it is absent, so tests can tell
// a missing header from an empty one.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return v;
    }
    return std::nullopt;
}

json HttpReply::json_body() const {
    return parse_json_or_discarded(body);
}

// Gives an empty string when the body is not an object or has no text under "detail", so a test
// comparing messages fails normally instead of throwing.
std::string HttpReply::detail() const {
    json j = json_body();
    if (j.is_object() && j.contains("detail") && j["detail"].is_string()) return j["detail"];
    return "";
}

HttpReply http_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const Headers& headers, const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::write(socket, build_request(port, method, target, headers, body));

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default limit for response bodies to 64 MiB, so a large reply is not rejected
    // by the client itself.
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    // A connection that closes in the middle of the body is a result some tests want, so what
    // arrived is kept and complete becomes false. Without a full header there is no status to
    // report, and that case throws like other errors.
    if (ec && !(ec == http::error::partial_message && parser.is_header_done())) {
        throw boost::system::system_error(ec);
    }
    HttpReply reply;
    reply.complete = !ec;
    reply.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = parser.get().body();
    return reply;
}

// Reads raw bytes without parsing HTTP, so the returned text also holds the status line, the
// headers and any chunk framing.
std::string call_and_hang_up(std::uint16_t port, const std::string& target, const Headers& headers,
                             const std::string& body, const std::string& marker) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::write(socket, build_request(port, "POST", target, headers, body));
    std::string seen;
    char buf[4096];
    // Searches everything received so far, so a marker split between two reads is still found. If
    // the server closes first, the loop ends and the caller gets the text without the marker.
    while (seen.find(marker) == std::string::npos) {
        boost::system::error_code ec;
        std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) break;
        seen.append(buf, n);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return seen;
}

// Picks the payloads out of an event stream: "data: a\n\ndata: b" gives "a" and "b". The space
// after the colon is required, and a carriage return before the line feed would stay in the
// payload.
std::vector<std::string> data_payloads(const std::string& stream) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        std::size_t end = stream.find('\n', pos);
        // A last line without a line feed still counts; pos then moves past the end and the loop
        // stops.
        if (end == std::string::npos) end = stream.size();
        std::string_view line(stream.data() + pos, end - pos);
        if (line.starts_with("data: ")) out.emplace_back(line.substr(6));
        pos = end + 1;
    }
    return out;
}

void RouteTest::SetUp() {
    ::setenv("LOCAL_API_KEY", LOCAL_KEY.c_str(), 1);
    provider_.start();
    for (const char* name : {"OPENAI", "ANTHROPIC", "GEMINI", "GROQ", "DEEPSEEK", "OPENROUTER"}) {
        ::setenv((std::string("TOLLVANE_UPSTREAM_") + name).c_str(), provider_.base_url().c_str(),
                 1);
    }
    proxy::ApiServer::Options options;
    options.loops = 3;  // several loops on any machine: successive calls run on different ones
    server_ = std::make_unique<proxy::ApiServer>(std::move(options));
    server_->start();
}

void RouteTest::TearDown() {
    // The server goes first, so it is not left forwarding to a provider that has stopped. The
    // pointer is null if SetUp failed before creating it, and TearDown runs even then.
    if (server_) server_->stop();
    provider_.stop();
}

std::uint16_t RouteTest::port() const {
    return server_->port();
}

HttpReply RouteTest::call(const std::string& method, const std::string& target, const json& body,
                          Headers headers) {
    // A null body means no body at all, and so no content type either; sending the text "null"
    // takes call_raw.
    return http_call(port(), method, target, headers, body.is_null() ? "" : body.dump());
}

HttpReply RouteTest::call_raw(const std::string& method, const std::string& target,
                              std::string body, Headers headers) {
    return http_call(port(), method, target, headers, body);
}

// base_url is json so that a test can pass null for an agent without a URL. Agents of the same
// provider share a name, and the returned id tells them apart.
std::string RouteTest::make_agent(const std::string& provider, double limit_usd,
                                  const json& base_url, const std::string& key) {
    json agent =
        store::create_agent("agent " + provider, provider, key, limit_usd, "total", base_url);
    return agent["id"].get<std::string>();
}

json RouteTest::logs_of(const std::string& agent_id) const {
    return store::export_logs(agent_id);
}

// Records a charge in the store without going through the proxy, for tests that need earlier
// spending.
void charge_directly(const std::string& agent_id, const std::string& model, double cost) {
    store::Charge charge;
    charge.agent_id = agent_id;
    charge.model = model;
    charge.cost = cost;
    store::record_request(charge);
}

// Looks for the keys as substrings, so "Bearer" in front of one makes no difference. The agent's
// key has to appear in at least one header, and the local key in no header value and not in the
// body.
void expect_agent_key_only(const test::RecordedRequest& request, const std::string& agent_key) {
    bool key_seen = false;
    for (const auto& [name, value] : request.headers) {
        EXPECT_EQ(value.find(LOCAL_KEY), std::string::npos) << name << " carried the local key";
        if (value.find(agent_key) != std::string::npos) key_seen = true;
    }
    EXPECT_TRUE(key_seen) << "the agent's key was not sent";
    EXPECT_EQ(request.body.find(LOCAL_KEY), std::string::npos);
}

}  // namespace tollvane::routes_test
