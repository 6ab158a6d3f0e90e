// The store work of one proxied request: get_agent, ensure_charge_room, global_blocked, two
// get_custom_pricing and the charge, on a store with 10 or 100 agents; and each step alone, to
// see what dominates. The charge is made two ways: record_request on the caller's thread, one
// transaction a call (BM_ProxiedRequest), and handed to the charging thread with 16 calls in
// flight, as a busy proxy has them (BM_ProxiedRequestGrouped: its CPU column is the caller's
// share, as the event loop pays it, and its Time column the wall time a call, commit included).
// BM_ChargeThread shows the charging thread's own cost a charge, with 64 in flight, also with the
// request log at its limit (full_log), where each batch trims the oldest rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "store/storage.hpp"

namespace fs = std::filesystem;
using namespace tollvane;
using namespace tollvane::store;

namespace {

class BenchStore {
  public:
    explicit BenchStore(int agents) {
        std::string tmpl = (fs::temp_directory_path() / "tollvane-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        use_config_path(dir_ / "config.json");
        for (int i = 0; i < agents; ++i) {
            auto a = create_agent("agent " + std::to_string(i), "openai",
                                  "sk-proj-" + std::string(40, static_cast<char>('a' + i % 26)),
                                  1e9, i % 2 ? "monthly" : "daily");
            ids_.push_back(a["id"]);
        }
        set_global_cap(1e12, "monthly");
        save_custom_pricing({{"gpt-4o", {0.0025, 0.01}}, {"claude-sonnet-4", {0.003, 0.015}}});
    }
    ~BenchStore() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& agent(size_t i) const { return ids_[i % ids_.size()]; }
    /// Fills the request log to its limit, as a store in use for a while has it: from then on
    /// every charge also trims the oldest rows.
    void fill_log() const {
        sqlite3* db = nullptr;
        sqlite3_open(db_path().string().c_str(), &db);
        sqlite3_busy_timeout(db, 30000);
        const std::string sql =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(MAX_LOGS) +
            ") INSERT INTO logs(agent_id, timestamp, data, model, cost, status, pricing) "
            "SELECT '" + ids_[0] +
            "', '2026-12-01T00:00:00.000000+00:00', printf('{\"n\":%d,\"pad\":\"%.300c\"}', i, "
            "'x'), 'gpt-4o', 0.00123, 'success', 'default' FROM n";
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (rc != SQLITE_OK || count_logs() != MAX_LOGS) throw std::runtime_error("fill_log");
    }

  private:
    fs::path dir_;
    std::vector<std::string> ids_;
};

Charge charge_for(const std::string& id) {
    Charge c;
    c.agent_id = id;
    c.model = "gpt-4o-2024-08-06";
    c.cost = 0.00123;
    c.input_tokens = 320;
    c.output_tokens = 48;
    c.stop_reason = "stop";
    c.pricing_source = "default";
    return c;
}

/// Charges handed to the charging thread, at most `limit` in flight: submit() waits for the oldest
/// once that many are; the destructor waits for them all.
class InFlight {
  public:
    InFlight(benchmark::State& state, size_t limit) : state_(state), limit_(limit) {}
    ~InFlight() {
        for (auto& f : in_flight_) f.wait();
    }
    void submit(Charge c) {
        auto done = std::make_shared<std::promise<ChargeOutcome>>();
        in_flight_.push_back(done->get_future());
        submit_charge(std::move(c), [done](ChargeOutcome o) { done->set_value(std::move(o)); });
        if (in_flight_.size() >= limit_) {
            if (!in_flight_.front().get().result) state_.SkipWithError("a charge failed");
            in_flight_.pop_front();
        }
    }

  private:
    benchmark::State& state_;
    size_t limit_;
    std::deque<std::future<ChargeOutcome>> in_flight_;
};

void BM_ProxiedRequest(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const std::string& id = store.agent(i++);
        auto agent = get_agent(id);
        ensure_charge_room();
        bool blocked = global_blocked();
        auto p1 = get_custom_pricing();
        auto p2 = get_custom_pricing();
        auto r = record_request(charge_for(id));
        benchmark::DoNotOptimize(agent);
        benchmark::DoNotOptimize(blocked);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ProxiedRequest)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_ProxiedRequestGrouped(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    InFlight in_flight(state, 16);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& id = store.agent(i++);
        auto agent = get_agent(id);
        ensure_charge_room();
        bool blocked = global_blocked() || pending_charges(id).agent > 1e12;
        auto p1 = get_custom_pricing();
        auto p2 = get_custom_pricing();
        in_flight.submit(charge_for(id));
        benchmark::DoNotOptimize(agent);
        benchmark::DoNotOptimize(blocked);
    }
}
BENCHMARK(BM_ProxiedRequestGrouped)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->UseRealTime();

// The charging thread alone: 64 charges in flight and nothing else on the caller, so the wall
// time a charge is what the charging thread spends on it in its batches (its capacity in charges
// a second is one over this).
void BM_ChargeThread(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    if (state.range(1)) store.fill_log();
    InFlight in_flight(state, 64);
    size_t i = 0;
    for (auto _ : state) in_flight.submit(charge_for(store.agent(i++)));
}
BENCHMARK(BM_ChargeThread)
    ->ArgNames({"agents", "full_log"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({10, 1})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->UseRealTime();

void BM_GetAgent(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(get_agent(store.agent(i++)));
}
BENCHMARK(BM_GetAgent)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_GlobalBlocked(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(global_blocked());
}
BENCHMARK(BM_GlobalBlocked)->Arg(10)->Unit(benchmark::kMicrosecond);

// The gate's check while the log has room: no write, two small file reads.
void BM_EnsureChargeRoom(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    ensure_charge_room();
    for (auto _ : state) ensure_charge_room();
}
BENCHMARK(BM_EnsureChargeRoom)->Arg(10)->Unit(benchmark::kMicrosecond);

// One probe: a charge's writes plus the padding pushed into the log, then rolled back.
void BM_ProbeWrite(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    for (auto _ : state) probe_write();
}
BENCHMARK(BM_ProbeWrite)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_GetCustomPricing(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(get_custom_pricing());
}
BENCHMARK(BM_GetCustomPricing)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_RecordRequest(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(record_request(charge_for(store.agent(i++))));
}
BENCHMARK(BM_RecordRequest)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The floor under record_request: the same statements on the same schema straight through SQLite,
// with no JSON work: read meta and agents, append one log row, rewrite the settings and one agent.
void BM_SqliteFloor(benchmark::State& state) {
    BenchStore store(static_cast<int>(state.range(0)));
    sqlite3* db = nullptr;
    sqlite3_open(db_path().c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    auto prep = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        return s;
    };
    sqlite3_stmt* begin = prep("BEGIN IMMEDIATE");
    sqlite3_stmt* commit = prep("COMMIT");
    sqlite3_stmt* meta = prep("SELECT key, value FROM meta");
    sqlite3_stmt* agents = prep("SELECT id, pos, data FROM agents ORDER BY pos, rowid");
    sqlite3_stmt* log = prep(
        "INSERT INTO logs(agent_id, timestamp, data, model, cost, status, pricing) "
        "VALUES(?, ?, ?, 'gpt-4o', 0.00123, 'success', 'default')");
    sqlite3_stmt* settings = prep("UPDATE meta SET value = ? WHERE key = 'settings'");
    sqlite3_stmt* agent = prep("UPDATE agents SET data = ? WHERE id = ?");
    std::string entry(300, 'x'), settings_text(160, 's'), agent_text(420, 'a');
    auto run = [](sqlite3_stmt* s) {
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
    };
    size_t i = 0;
    for (auto _ : state) {
        run(begin);
        run(meta);
        run(agents);
        sqlite3_bind_text(log, 1, store.agent(i).c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(log, 2, "2026-12-20T20:00:00.123456+00:00", -1, SQLITE_STATIC);
        sqlite3_bind_text(log, 3, entry.c_str(), -1, SQLITE_STATIC);
        run(log);
        sqlite3_bind_text(settings, 1, settings_text.c_str(), -1, SQLITE_STATIC);
        run(settings);
        sqlite3_bind_text(agent, 1, agent_text.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(agent, 2, store.agent(i++).c_str(), -1, SQLITE_STATIC);
        run(agent);
        run(commit);
    }
    for (auto* s : {begin, commit, meta, agents, log, settings, agent}) sqlite3_finalize(s);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteFloor)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
