// The whole application killed outright, again and again, under load. A real tollvane process
// (browser-only, its providers pointed at the loopback stand-in) serves concurrent plain and
// streamed calls of the chat, Responses and messages routes; at a random moment it is killed
// with SIGKILL and started again on the same store; now and then it is also killed while it
// starts. After every restart:
//   - the store passes PRAGMA integrity_check;
//   - every agent's spend equals the sum of its logged costs, and the account's spend the sum
//     over the agents;
//   - every call the client saw complete (a plain 200 answer, or a stream with its final event)
//     has its log entry: each call carries a unique model name, which the log records;
//   - the proxy and the dashboard are back on the ports they had;
//   - no process of the killed run is left.
// CRASH_SEED=N repeats a run; the figures of each run are printed at its end.
// Also on real processes: the management key both of them hold, across a kill and a restart.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fake_provider.hpp"
#include "launcher/ports.hpp"
#include "process_run.hpp"
#include "test_support.hpp"

namespace tollvane::launcher {
namespace {

using ltest::eventually;
using ltest::ProcessRun;
using ltest::TempDir;

constexpr int KILLS = 24;
constexpr int CLIENTS = 6;
constexpr auto LONGEST_RUN = std::chrono::milliseconds(600);  // between serving and the kill
const std::string LOCAL_KEY = "crash-test-local-key";
const std::string MANAGEMENT_KEY = "crash-test-management-key";

struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One HTTP client with its connection kept alive between calls, as SDKs do.
class Http {
  public:
    Http() : curl_(curl_easy_init()) {}
    ~Http() { curl_easy_cleanup(curl_); }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    Answer post(const std::string& url, const std::vector<std::string>& headers,
                const std::string& body) {
        return request("POST", url, headers, body);
    }
    /// Any method; a GET sends no body.
    Answer request(const std::string& method, const std::string& url,
                   const std::vector<std::string>& headers, const std::string& body) {
        Answer answer;
        curl_slist* list = nullptr;
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        list = curl_slist_append(list, "Content-Type: application/json");
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        if (method != "GET") curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
        if (method != "GET" && method != "POST")
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);  // a hang guard only
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        answer.code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
        curl_slist_free_all(list);
        return answer;
    }

  private:
    CURL* curl_;
};

enum class Kind { chat, chat_stream, responses, responses_stream, messages, messages_stream };
constexpr Kind KINDS[] = {Kind::chat,      Kind::chat_stream,
                          Kind::responses, Kind::responses_stream,
                          Kind::messages,  Kind::messages_stream};
const char* name_of(Kind k) {
    switch (k) {
        case Kind::chat:
            return "chat";
        case Kind::chat_stream:
            return "chat stream";
        case Kind::responses:
            return "responses";
        case Kind::responses_stream:
            return "responses stream";
        case Kind::messages:
            return "messages";
        case Kind::messages_stream:
            return "messages stream";
    }
    return "?";
}
bool streamed(Kind k) {
    return k == Kind::chat_stream || k == Kind::responses_stream || k == Kind::messages_stream;
}

// Whether the client holds a complete answer: a plain 200 whose whole body arrived and is the
// route's answer, or a stream that delivered its final event.
bool complete(Kind kind, const Answer& a) {
    if (a.status != 200) return false;
    if (streamed(kind)) {
        const char* final_event = kind == Kind::chat_stream        ? "data: [DONE]"
                                  : kind == Kind::responses_stream ? "event: response.completed"
                                                                   : "event: message_stop";
        return a.body.find(final_event) != std::string::npos;
    }
    if (a.code != CURLE_OK) return false;
    const json body = json::parse(a.body, nullptr, false);
    if (!body.is_object()) return false;
    if (kind == Kind::chat) return body.contains("choices");
    if (kind == Kind::responses) return body.value("status", "") == "completed";
    return body.value("type", "") == "message";
}

struct Agents {
    std::string openai, anthropic;
};

// Every call of one run, and what its client saw.
struct Ledger {
    std::mutex mutex;
    std::vector<std::string> completed;  // model names of the calls seen complete
    std::map<Kind, int> started, finished;
    std::map<std::string, int> outcomes;  // "200", "503", "connection: ..." and so on
};

void client(int id, int run, unsigned short port, const Agents& agents, std::atomic<bool>& stop,
            Ledger& ledger, unsigned seed) {
    std::mt19937 random(seed);
    Http http;
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/proxy/";
    for (int seq = 0; !stop.load(); ++seq) {
        const Kind kind = KINDS[random() % std::size(KINDS)];
        const std::string marker = "-crash-r" + std::to_string(run) + "-c" + std::to_string(id) +
                                   "-" + std::to_string(seq);
        const bool anthropic = kind == Kind::messages || kind == Kind::messages_stream;
        const std::string model = (anthropic ? "claude-sonnet-4" : "gpt-4o-mini") + marker;
        json body = {{"model", model}};
        if (streamed(kind)) body["stream"] = true;
        std::string url;
        std::vector<std::string> headers;
        if (anthropic) {
            url = base + agents.anthropic + "/v1/messages";
            headers = {"x-api-key: " + LOCAL_KEY, "anthropic-version: 2023-06-01"};
            body["max_tokens"] = 32;
            body["messages"] = json::array({{{"role", "user"}, {"content", "hello"}}});
        } else {
            headers = {"Authorization: Bearer " + LOCAL_KEY};
            if (kind == Kind::chat || kind == Kind::chat_stream) {
                url = base + agents.openai + "/v1/chat/completions";
                body["messages"] = json::array({{{"role", "user"}, {"content", "hello"}}});
            } else {
                url = base + agents.openai + "/v1/responses";
                body["input"] = "hello";
            }
        }
        {
            std::lock_guard lock(ledger.mutex);
            ++ledger.started[kind];
        }
        const Answer answer = http.post(url, headers, body.dump());
        std::lock_guard lock(ledger.mutex);
        ++ledger.outcomes[answer.status != 0 ? "HTTP " + std::to_string(answer.status)
                                             : std::string(curl_easy_strerror(answer.code))];
        if (complete(kind, answer)) {
            ledger.completed.push_back(model);
            ++ledger.finished[kind];
        }
    }
}

// The store as a fresh reader sees it.
struct StoreView {
    std::string integrity;
    std::map<std::string, double> spent;   // agent id -> spent_usd
    std::map<std::string, double> logged;  // agent id -> sum of logged costs
    double account_spent = 0;
    std::set<std::string> logged_models;  // of successful entries
    std::string error;
};

StoreView read_store(const std::filesystem::path& db_file) {
    StoreView view;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        view.error = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return view;
    }
    sqlite3_busy_timeout(db, 30000);
    const auto each_row = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
            view.error += std::string(sql) + ": " + sqlite3_errmsg(db) + "\n";
            return;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
        if (rc != SQLITE_DONE) view.error += std::string(sql) + ": " + sqlite3_errmsg(db) + "\n";
        sqlite3_finalize(st);
    };
    const auto text = [](sqlite3_stmt* st, int col) {
        const auto* t = sqlite3_column_text(st, col);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    // One read transaction, so that every figure comes from the same moment.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    each_row("PRAGMA integrity_check", [&](sqlite3_stmt* st) { view.integrity += text(st, 0); });
    each_row("SELECT id, json_extract(data, '$.spent_usd') FROM agents",
             [&](sqlite3_stmt* st) { view.spent[text(st, 0)] = sqlite3_column_double(st, 1); });
    each_row("SELECT agent_id, SUM(json_extract(data, '$.cost')) FROM logs GROUP BY agent_id",
             [&](sqlite3_stmt* st) { view.logged[text(st, 0)] = sqlite3_column_double(st, 1); });
    each_row("SELECT json_extract(value, '$.global_spent_usd') FROM meta WHERE key = 'settings'",
             [&](sqlite3_stmt* st) { view.account_spent = sqlite3_column_double(st, 0); });
    each_row(
        "SELECT json_extract(data, '$.model') FROM logs "
        "WHERE json_extract(data, '$.status') = 'success'",
        [&](sqlite3_stmt* st) { view.logged_models.insert(text(st, 0)); });
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return view;
}

// Processes started from `exe` (the launcher, its dashboard child) that are still running.
std::vector<pid_t> running_copies(const std::filesystem::path& exe) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto cmd = ltest::split_nul(ltest::read_text(entry.path() / "cmdline"));
        if (!cmd.empty() && cmd[0] == exe.string() && !ltest::ended(std::stoi(name)))
            found.push_back(std::stoi(name));
    }
    return found;
}

class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ltest::become_subreaper();
        exe_ = dir_ / "tollvane";
        std::filesystem::copy_file(TOLLVANE_EXECUTABLE, exe_);
        std::filesystem::create_directory(dir_ / "store");
        test::DefaultAnswers answers;
        answers.stream_chunks = 4;
        answers.chunk_delay = std::chrono::milliseconds(8);
        // A stream that lingers after its final event: a kill then finds the event relayed
        // and the upstream answer not yet ended, where a charge made at the end would be lost.
        answers.end_delay = std::chrono::milliseconds(15);
        provider_.set_defaults(answers);
        provider_.set_recording(false);
        provider_.start();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    void TearDown() override {
        provider_.stop();
        for (pid_t pid : running_copies(exe_)) ::kill(pid, SIGKILL);
    }

    std::map<std::string, std::optional<std::string>> env() const {
        auto vars = std::map<std::string, std::optional<std::string>>{
            {"PROXY_PORT", std::to_string(proxy_port_)},
            {"PORT", std::to_string(dashboard_port_)},
            {"LOCAL_API_KEY", LOCAL_KEY},
            {"TOLLVANE_MANAGEMENT_KEY", MANAGEMENT_KEY},
            {"TOLLVANE_STORE_DIR", (dir_ / store_name_).string()},
            {"TOLLVANE_UPSTREAM_OPENAI", provider_.base_url()},
            {"TOLLVANE_UPSTREAM_ANTHROPIC", provider_.base_url()},
            {"BROWSER", "/bin/true"},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"REPL_ID", std::nullopt},
            {"REPLIT_DEPLOYMENT", std::nullopt},
        };
        for (const auto& [name, value] : extra_env_) vars[name] = value;
        return vars;
    }

    struct Ports {
        unsigned proxy = 0, dashboard = 0;
        bool operator==(const Ports&) const = default;
    };

    // Starts the application and waits until its proxy answers; answers the ports it printed.
    Ports start(std::unique_ptr<ProcessRun>& run) {
        run = std::make_unique<ProcessRun>(exe_, std::vector<std::string>{}, env());
        Ports ports;
        eventually([&] {
            const auto lines = run->lines();
            return lines.size() >= 2 &&
                   std::sscanf(lines[0].c_str(), "[Tollvane] Starting proxy on port %u...",
                               &ports.proxy) == 1 &&
                   std::sscanf(lines[1].c_str(), "[Tollvane] Starting dashboard on port %u...",
                               &ports.dashboard) == 1;
        });
        if (ports.proxy != 0)
            eventually([&] { return port_open(static_cast<unsigned short>(ports.proxy)); });
        return ports;
    }

    std::string create_agent(unsigned short port, const std::string& name,
                             const std::string& provider) {
        Http http;
        const json body = {{"name", name},
                           {"provider", provider},
                           {"api_key", "sk-crash-test"},
                           {"limit_usd", 1e6},
                           {"period", "total"}};
        const Answer a = http.post("http://127.0.0.1:" + std::to_string(port) + "/agents",
                                   {"Authorization: Bearer " + MANAGEMENT_KEY}, body.dump());
        const json agent = json::parse(a.body, nullptr, false);
        return agent.is_object() ? agent.value("id", "") : "";
    }

    TempDir dir_;
    /// The store folder under dir_, and variables that replace or (nullopt) drop those of env().
    std::string store_name_ = "store";
    std::map<std::string, std::optional<std::string>> extra_env_;
    std::filesystem::path exe_;
    test::FakeProvider provider_{2};
    // Where no other connection or test takes them between runs.
    unsigned short proxy_port_ = ltest::quiet_port();
    unsigned short dashboard_port_ = ltest::quiet_port();
};

TEST_F(CrashTest, KilledUnderLoadLosesNothingAndComesBackOnItsPorts) {
    const char* seed_text = std::getenv("CRASH_SEED");
    const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                    : std::random_device{}();
    SCOPED_TRACE("CRASH_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const auto began = std::chrono::steady_clock::now();

    std::unique_ptr<ProcessRun> run;
    const Ports ports{proxy_port_, dashboard_port_};
    ASSERT_TRUE(start(run) == ports) << run->out() << run->err();
    Agents agents{create_agent(proxy_port_, "Crash OpenAI", "openai"),
                  create_agent(proxy_port_, "Crash Anthropic", "anthropic")};
    ASSERT_FALSE(agents.openai.empty() || agents.anthropic.empty()) << run->err();

    Ledger ledger;
    int kills = 0, startup_kills = 0;
    for (int kill = 1; kill <= KILLS; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
            clients.emplace_back(client, c, kill, proxy_port_, std::cref(agents), std::ref(stop),
                                 std::ref(ledger), static_cast<unsigned>(random()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % LONGEST_RUN.count()));
        stop.store(true);  // calls in flight go on and meet the kill
        ::kill(run->pid(), SIGKILL);
        ++kills;
        for (auto& t : clients) t.join();
        ASSERT_EQ(run->wait_exit(), 128 + SIGKILL);
        // No process of the killed run is left: the dashboard child ends by itself.
        ASSERT_TRUE(
            eventually([&] { return running_copies(exe_).empty(); }, std::chrono::seconds(10)))
            << "left running: " << running_copies(exe_).size();
        if (kill % 4 == 0) {
            // Now and then a kill while it starts: opening the store, before it serves.
            run = std::make_unique<ProcessRun>(exe_, std::vector<std::string>{}, env());
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
            ::kill(run->pid(), SIGKILL);
            ++startup_kills;
            ASSERT_EQ(run->wait_exit(), 128 + SIGKILL);
            ASSERT_TRUE(
                eventually([&] { return running_copies(exe_).empty(); }, std::chrono::seconds(10)));
        }

        // Back on its ports: neither is held by what the killed run left.
        ASSERT_TRUE(start(run) == ports) << run->out() << run->err();
        const StoreView store = read_store(dir_ / "store" / "config.db");
        ASSERT_EQ(store.error, "");
        EXPECT_EQ(store.integrity, "ok");
        double over_agents = 0;
        for (const auto& [agent, spent] : store.spent) {
            const double logged = store.logged.count(agent) ? store.logged.at(agent) : 0.0;
            EXPECT_NEAR(spent, logged, 1e-6) << "agent " << agent;
            over_agents += spent;
        }
        EXPECT_NEAR(store.account_spent, over_agents, 1e-6);
        std::lock_guard lock(ledger.mutex);
        for (const auto& model : ledger.completed) {
            EXPECT_EQ(store.logged_models.count(model), 1u)
                << model << " completed but is not logged";
        }
        if (::testing::Test::HasFailure()) break;
    }
    ::kill(run->pid(), SIGTERM);
    EXPECT_EQ(run->wait_exit(), 128 + SIGTERM);
    EXPECT_TRUE(eventually([&] { return running_copies(exe_).empty(); }));

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    int started = 0, finished = 0;
    std::cout << "crash test: " << kills << " kills under load and " << startup_kills
              << " while starting, in " << seconds << " s, seed " << seed << "\n";
    for (Kind k : KINDS) {
        std::cout << "  " << name_of(k) << ": " << ledger.finished[k] << " of " << ledger.started[k]
                  << " calls seen complete\n";
        started += ledger.started[k];
        finished += ledger.finished[k];
        EXPECT_GT(ledger.finished[k], 0) << name_of(k) << ": no call ever completed";
    }
    for (const auto& [outcome, n] : ledger.outcomes)
        std::cout << "  " << n << " x " << outcome << "\n";
    std::cout << "  all: " << finished << " of " << started << " calls seen complete" << std::endl;
    EXPECT_EQ(kills, KILLS);
}

// The management key as both processes have it: the dashboard shows the store's own key, the
// proxy takes that key and no other to change agents (the local key, which tools hold, is
// refused), and both have the same key after a kill. The environment's key wins over the
// store's; another store has another key.
TEST_F(CrashTest, TheManagementKeyIsTheStoresAndOutlivesAKill) {
    extra_env_["TOLLVANE_MANAGEMENT_KEY"] = std::nullopt;
    Http http;
    const std::string agents = "http://127.0.0.1:" + std::to_string(proxy_port_) + "/agents";
    const json body = {{"name", "Key test"},
                       {"provider", "openai"},
                       {"api_key", "sk-key-test"},
                       {"limit_usd", 1.0}};
    const auto shown = [&] {
        json view;
        eventually([&] {
            const Answer a = http.request(
                "GET",
                "http://127.0.0.1:" + std::to_string(dashboard_port_) + "/api/management-key", {},
                "");
            view = json::parse(a.body, nullptr, false);
            return a.status == 200 && view.is_object();
        });
        return view;
    };
    const auto change = [&](const std::string& id, const std::string& header) {
        return http.request("PUT", agents + "/" + id, {header}, R"({"limit_usd": 1e308})").status;
    };
    const auto restart = [&](std::unique_ptr<ProcessRun>& run, int signal) {
        ::kill(run->pid(), signal);
        EXPECT_EQ(run->wait_exit(), 128 + signal);
        EXPECT_TRUE(eventually([&] { return running_copies(exe_).empty(); }));
        ASSERT_TRUE(start(run) == (Ports{proxy_port_, dashboard_port_})) << run->err();
    };

    std::unique_ptr<ProcessRun> run;
    ASSERT_TRUE(start(run) == (Ports{proxy_port_, dashboard_port_})) << run->err();
    const json first = shown();
    const std::string key = first.value("key", "");
    ASSERT_EQ(key.rfind("tvm_", 0), 0u) << first.dump();
    EXPECT_EQ(first["from_environment"], false);
    EXPECT_EQ(http.post(agents, {"x-api-key: " + LOCAL_KEY}, body.dump()).status, 403);
    const Answer made = http.post(agents, {"x-api-key: " + key}, body.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = json::parse(made.body).value("id", "");
    EXPECT_EQ(change(id, "Authorization: Bearer " + LOCAL_KEY), 403);

    restart(run, SIGKILL);
    EXPECT_EQ(shown()["key"], key);
    EXPECT_EQ(change(id, "Authorization: Bearer " + key), 200);

    extra_env_["TOLLVANE_MANAGEMENT_KEY"] = "crash-test-environment-key";
    restart(run, SIGTERM);
    EXPECT_EQ(shown()["key"], "crash-test-environment-key");
    EXPECT_EQ(shown()["from_environment"], true);
    EXPECT_EQ(change(id, "x-api-key: " + key), 401);
    EXPECT_EQ(change(id, "x-api-key: crash-test-environment-key"), 200);

    extra_env_["TOLLVANE_MANAGEMENT_KEY"] = std::nullopt;
    store_name_ = "other-store";
    std::filesystem::create_directory(dir_ / store_name_);
    restart(run, SIGTERM);
    const std::string other = shown().value("key", "");
    EXPECT_EQ(other.rfind("tvm_", 0), 0u);
    EXPECT_NE(other, key);
    EXPECT_EQ(http.post(agents, {"x-api-key: " + key}, body.dump()).status, 401);
    EXPECT_EQ(http.post(agents, {"x-api-key: " + other}, body.dump()).status, 201);

    ::kill(run->pid(), SIGTERM);
    EXPECT_EQ(run->wait_exit(), 128 + SIGTERM);
    EXPECT_TRUE(eventually([&] { return running_copies(exe_).empty(); }));
}

}  // namespace
}  // namespace tollvane::launcher
