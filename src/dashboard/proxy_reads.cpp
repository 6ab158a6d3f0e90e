/*
 * Fetches the proxy's agent list with one HTTP GET and reduces it to a map from agent id to held
 * amount. held_by_agent blocks while read_agents runs as a coroutine on a private event loop. The
 * two share an optional body, which stays unset unless a 200 answer was read in full, and an unset
 * body yields an empty map.
 */
#include "dashboard/proxy_reads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>

#include "common/json.hpp"

namespace tollvane::dashboard::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

/// A list of agents is small; anything longer is not the proxy's answer.
constexpr std::size_t MAX_ANSWER = 4 * 1024 * 1024;

asio::awaitable<void> read_agents(beast::tcp_stream& stream, unsigned short port,
                                  const std::string& local_key, std::chrono::milliseconds timeout,
                                  std::optional<std::string>& body) {
    // One deadline for the whole exchange: connecting, sending and reading the answer.
    stream.expires_after(timeout);
    co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    http::request<http::empty_body> request{http::verb::get, "/agents", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set("x-api-key", local_key);
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body above 4194304 bytes makes the read below throw, so the caller's body stays unset.
    parser.body_limit(MAX_ANSWER);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    if (parser.get().result() == http::status::ok) body = std::move(parser.get().body());
}

}  // namespace

std::map<std::string, double> held_by_agent(unsigned short proxy_port, const std::string& local_key,
                                            std::chrono::milliseconds timeout) {
    std::map<std::string, double> held;
    try {
        asio::io_context loop;
        beast::tcp_stream stream(loop);
        std::optional<std::string> body;
        // The handler drops the coroutine's exception, so a refused connection or a passed
        // deadline shows only as an unset body.
        asio::co_spawn(loop, read_agents(stream, proxy_port, local_key, timeout, body),
                       [](std::exception_ptr) {});
        // Returns once the coroutine has finished; until then it uses stream, local_key and body
        // by reference, so they must outlive this call.
        loop.run();
        if (!body) return held;
        const json agents = parse_json_or_discarded(*body);
        if (!agents.is_array()) return held;
        for (const json& agent : agents) {
            const json& id = member_of(agent, "id");
            const json& usd = member_of(agent, "held_usd");
            // An entry with a missing or mistyped field is skipped alone; when an id repeats, the
            // last amount replaces the earlier one.
            if (id.is_string() && usd.is_number()) held[id.get<std::string>()] = usd.get<double>();
        }
    } catch (const std::exception&) {
        // Best effort: the page goes without what the proxy holds.
    }
    return held;
}

}  // namespace tollvane::dashboard::detail
