// A small blocking HTTP/1.1 client for the proxy's tests, and a fixture that runs a real proxy
// on a loopback port against the provider stand-in and a temporary store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "fake_provider.hpp"
#include "loopback_socket.hpp"
#include "proxy/proxy_server.hpp"
#include "store_fixture.hpp"

namespace core_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    unsigned status = 0;
    Headers headers;
    std::string body;
    /// False when the connection closed before the answer's end (a chunked answer without its
    /// closing chunk, or a body shorter than its Content-Length).
    bool complete = true;

    /// The first header of this name (ignoring case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    tollvane::json json() const;
};

/// Sends one request on a fresh connection and reads the whole answer (chunked answers decoded).
/// `host` replaces the Host header ("127.0.0.1:PORT" by default); an empty optional-with-value
/// "-" leaves it out.
Response request(unsigned short port, const std::string& method, const std::string& target,
                 const Headers& headers = {}, const std::string& body = {},
                 std::optional<std::string> host = std::nullopt);

/// Sends `bytes` as they are and returns everything the server sends until it closes the
/// connection (or 20 seconds pass).
std::string raw_exchange(unsigned short port, const std::string& bytes);

/// A streamed request read piece by piece, so a test can walk away in the middle.
class StreamClient {
  public:
    StreamClient(unsigned short port, const std::string& target, const Headers& headers,
                 const std::string& body);
    ~StreamClient();
    /// Reads until the raw bytes received contain `text`; false when the connection ends first.
    bool read_until(std::string_view text);
    /// Everything received so far (head and chunk framing included).
    const std::string& received() const { return received_; }
    /// Closes the connection at once.
    void close();

  private:
    tollvane::test::LoopbackSocket socket_;
    std::string received_;
};

/// The event loops of a test's proxy by default: several, on any machine, so that a test's
/// successive connections are served by different loops (each new connection goes to the next).
inline constexpr unsigned DEFAULT_TEST_LOOPS = 3;

/// A proxy on a free port, in front of the provider stand-in, over a temporary store. Every
/// provider's upstream points at the stand-in.
class ProxyTest : public ::testing::Test {
  protected:
    ProxyTest();
    void SetUp() override;
    void TearDown() override;

    /// Creates an agent and returns its id. `changes` are then applied with update_agent.
    std::string make_agent(const std::string& provider = "openai", double limit_usd = 10.0,
                           const tollvane::json& changes = tollvane::json::object(),
                           const tollvane::json& base_url = nullptr);
    /// POST /proxy/{id}/v1/chat/completions with the local key as a Bearer token.
    Response chat(const std::string& agent_id, const std::string& body,
                  const std::string& query = "", std::optional<Headers> headers = std::nullopt);
    /// The agent's log entries, newest first.
    tollvane::json logs(const std::string& agent_id);
    tollvane::json agent(const std::string& agent_id);
    unsigned short port() const { return server_->port(); }

    /// Restarts the proxy (after changing the environment it reads at start). It runs
    /// DEFAULT_TEST_LOOPS event loops unless `options` names a number.
    void restart_server(tollvane::proxy::ApiServer::Options options = {});

    tollvane::test::TempStore store_;
    tollvane::test::FakeProvider provider_;
    std::unique_ptr<tollvane::proxy::ApiServer> server_;
};

/// Makes every write of the store's database fail the way a full disk does, until heal_writes().
void break_writes(const std::filesystem::path& db);
void heal_writes(const std::filesystem::path& db);

/// Holds the store's lock on a thread of its own from construction until release(): the charging
/// thread's commits wait meanwhile, so charges handed over stay pending.
class StoreLockHolder {
  public:
    StoreLockHolder();
    ~StoreLockHolder();
    void release();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
    std::thread thread_;
};

/// Collects the notifications raised through the hook while it lives.
struct Notifications {
    Notifications();
    ~Notifications();
    std::vector<std::pair<std::string, std::string>> all();

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
};

inline const std::string LOCAL_KEY = "lantern-bay-cobalts";
inline const Headers BEARER = {{"Authorization", "Bearer lantern-bay-cobalts"}};

}  // namespace core_test
