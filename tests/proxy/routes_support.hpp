// What the route tests share: a fixture that runs the real Proxy API server on a free loopback
// port over a temporary store, with every provider pointed at the loopback stand-in, and a
// blocking HTTP client that talks to it like a tool would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "core_http.hpp"
#include "fake_provider.hpp"
#include "proxy/proxy_server.hpp"
#include "store_fixture.hpp"

namespace tollvane::routes_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The local key the fixture's server runs with.
inline const std::string LOCAL_KEY = "local-test-key-3b1f";

/// One answer as the tool receives it.
struct HttpReply {
    unsigned status = 0;
    Headers headers;
    std::string body;
    /// False when the connection closed before the answer's end (a stream without its closing
    /// chunk): `body` then holds what had arrived.
    bool complete = true;

    /// The first header of that name (any case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    /// The body as JSON; a discarded value when it is not JSON.
    json json_body() const;
    /// The "detail" text of a plain refusal ("" when there is none).
    std::string detail() const;
};

/// Sends one request to 127.0.0.1:`port` and reads the whole answer (a chunked stream included);
/// an answer cut off after its head is returned with `complete` false.
HttpReply http_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const Headers& headers = {}, const std::string& body = {});

/// Sends one request, reads the answer until `marker` has arrived, then closes the connection
/// like a tool that gives up in the middle of a stream. Returns what was read.
std::string call_and_hang_up(std::uint16_t port, const std::string& target, const Headers& headers,
                             const std::string& body, const std::string& marker);

/// The data lines of an event stream (everything after "data: "), in order.
std::vector<std::string> data_payloads(const std::string& stream);

/// A fresh store, the stand-in, and the Proxy API server, for one test.
class RouteTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::uint16_t port() const;
    /// Calls the server with the local key in x-api-key.
    HttpReply call(const std::string& method, const std::string& target, const json& body,
                   Headers headers = {{"x-api-key", LOCAL_KEY}});
    /// The same with a body sent as it is.
    HttpReply call_raw(const std::string& method, const std::string& target, std::string body,
                       Headers headers = {{"x-api-key", LOCAL_KEY}});

    /// Creates an agent in the store; returns its id.
    std::string make_agent(const std::string& provider, double limit_usd = 10.0,
                           const json& base_url = nullptr,
                           const std::string& key = "sk-agent-key-1234");
    /// The log entries of an agent, oldest first.
    json logs_of(const std::string& agent_id) const;

    test::TempStore store_;
    test::FakeProvider provider_;
    std::unique_ptr<proxy::ApiServer> server_;
};

/// Charges a call straight through the store, as an earlier proxied call would have.
void charge_directly(const std::string& agent_id, const std::string& model, double cost);

/// Makes every write of the store's database fail as a full disk does, until heal_writes().
using core_test::break_writes;
using core_test::heal_writes;

/// The same expectations for every request the stand-in received: the agent's key and never the
/// local key in any header.
void expect_agent_key_only(const test::RecordedRequest& request, const std::string& agent_key);

}  // namespace tollvane::routes_test
