// Cap enforcement and metering on a temporary store: the pricing of a finished call, the cap
// notifications, the refusal envelopes and the metering-failed state.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/money.hpp"
#include "pricing/pricing.hpp"
#include "proxy/frame.hpp"
#include "proxy/metering.hpp"
#include "proxy/proxy_server.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"
#include "core_http.hpp"
#include "store_fixture.hpp"

using namespace tollvane::proxy;
using core_test::StoreLockHolder;
using tollvane::json;
namespace store = tollvane::store;

namespace {

/// finalize_request() on a loop of its own, run until the charge has committed.
void finalize(const std::string& agent_id, const std::string& model, const std::string& provider,
              const tollvane::core::Usage& usage) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, finalize_request(agent_id, model, provider, usage),
                          [](std::exception_ptr e) {
                              if (e) std::rethrow_exception(e);
                          });
    io.run();
}

/// enforce_caps() on a loop of its own, run until it has decided; its refusal is raised here.
void gate(json agent, std::string agent_id, std::string model) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, enforce_caps(agent, agent_id, model),
                          [&](std::exception_ptr e, bool) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

/// One input and one output token, priced by the provider at `cost`.
tollvane::core::Usage reported(double cost) {
    tollvane::core::Usage usage;
    usage.input_tokens = 1;
    usage.output_tokens = 1;
    usage.reported_cost = cost;
    return usage;
}

class MeteringTest : public tollvane::test::StoreTest {
  protected:
    void SetUp() override {
        ::unsetenv("PORT");
        mark_metering_ok();
        set_notify([this](const std::string& title, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            notes_.emplace_back(title, message);
        });
    }
    void TearDown() override { set_notify(nullptr); }

    std::string make_agent(const std::string& provider, double limit,
                           const json& changes = json::object()) {
        json a = store::create_agent("Scout", provider, "sk-1234567890", limit);
        std::string id = a["id"].get<std::string>();
        if (!changes.empty()) store::update_agent(id, changes);
        return id;
    }
    std::vector<std::pair<std::string, std::string>> notes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> notes_;
};

TEST_F(MeteringTest, PricingOfAFinishedCall) {
    store::save_custom_pricing({{"house-model", {1.0, 2.0}}});
    struct Case {
        const char* name;
        const char* provider;
        const char* model;
        std::int64_t in, out, cache_read, cache_write;
        std::optional<double> reported;
        bool completed;
        double cost;
        const char* pricing;
    };
    const double rate_cost = tollvane::pricing::calc_cost_usd("gpt-4o-mini", 1000, 500);
    const double cached_cost =
        tollvane::pricing::calc_cost_usd("gpt-4o-mini", 700, 200, 300, 0, 0.5);
    const Case cases[] = {
        {"openrouter reported", "openrouter", "x/y", 10, 10, 0, 0, 0.0001234567891, true,
         0.00012346, "provider"},
        {"openrouter reported zero", "openrouter", "x/y", 10, 10, 0, 0, 0.0, true, 0.0, "provider"},
        {"openrouter reported, no tokens", "openrouter", "x/y", 0, 0, 0, 0, 0.5, false, 0.5,
         "provider"},
        {"other providers' reports are not prices", "openai", "gpt-4o-mini", 1000, 500, 0, 0, 9.0,
         true, rate_cost, "default"},
        {"custom rate", "openai", "house-model", 1000, 1000, 0, 0, std::nullopt, true, 3.0,
         "custom"},
        {"cached input at its multiplier", "openai", "gpt-4o-mini", 700, 200, 300, 0, std::nullopt,
         true, cached_cost, "default"},
        {"no usage, completed", "openai", "gpt-4o-mini", 0, 0, 0, 0, std::nullopt, true, 0.0,
         "unmetered"},
        {"no usage, ended early", "openai", "gpt-4o-mini", 0, 0, 0, 0, std::nullopt, false, 0.0,
         "partial"},
    };
    for (const Case& c : cases) {
        std::string id = make_agent(c.provider, 100.0);
        tollvane::core::Usage usage;
        usage.input_tokens = c.in;
        usage.output_tokens = c.out;
        usage.cache_read_tokens = c.cache_read;
        usage.cache_creation_tokens = c.cache_write;
        usage.stop_reason = "stop";
        usage.reported_cost = c.reported;
        usage.completed = c.completed;
        if (c.cache_read > 0) usage.cache_read_mult = 0.5;
        finalize(id, c.model, c.provider, usage);
        json entries = store::list_logs(id, 10);
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(entries[0]["cost"].get<double>(), c.cost) << c.name;
        EXPECT_EQ(entries[0]["pricing"], c.pricing) << c.name;
        EXPECT_EQ(entries[0]["status"], "success") << c.name;
        EXPECT_EQ(entries[0]["stop_reason"], "stop") << c.name;
        EXPECT_DOUBLE_EQ(store::get_agent(id)->at("spent_usd").get<double>(), c.cost) << c.name;
    }
    EXPECT_FALSE(metering_failed());
}

TEST_F(MeteringTest, AgentNotificationsOncePerCrossing) {
    std::string id = make_agent("openrouter", 10.0);
    finalize(id, "m", "openrouter", reported(1.0));
    EXPECT_TRUE(notes().empty());
    finalize(id, "m", "openrouter", reported(7.5));
    finalize(id, "m", "openrouter", reported(0.5));
    finalize(id, "m", "openrouter", reported(2.0));
    auto seen = notes();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "Tollvane \u2014 nearing budget cap");
    EXPECT_EQ(seen[0].second, "Scout has used $8.50 of $10.00 \u2014 $1.50 left before it stops.");
    EXPECT_EQ(seen[1].first, "Tollvane \u2014 budget cap reached");
    EXPECT_EQ(seen[1].second,
              "Scout hit its $10.00 cap and has stopped. Raise the cap to continue.");
}

TEST_F(MeteringTest, AccountNotificationsWinOverTheAgentsOwn) {
    store::set_global_cap(10.0, "weekly");
    std::string small = make_agent("openrouter", 1.0);
    // This charge reaches the agent's limit and the account's warning level at once.
    finalize(small, "m", "openrouter", reported(8.5));
    std::string big = make_agent("openrouter", 100.0);
    finalize(big, "m", "openrouter", reported(2.0));
    auto seen = notes();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "Tollvane \u2014 nearing account cap");
    EXPECT_EQ(seen[0].second, "$8.50 of $10.00 weekly used \u2014 $1.50 left across all agents.");
    EXPECT_EQ(seen[1].first, "Tollvane \u2014 account cap reached");
    EXPECT_EQ(seen[1].second, "All agents stopped: $10.50 of your $10.00 weekly cap is used.");
}

TEST_F(MeteringTest, WithoutAHookChargesStillLand) {
    set_notify(nullptr);
    std::string id = make_agent("openrouter", 1.0);
    finalize(id, "m", "openrouter", reported(2.0));
    EXPECT_EQ(store::get_agent(id)->at("spent_usd").get<double>(), 2.0);
    EXPECT_EQ(store::get_agent(id)->at("status"), "limit_reached");
}

TEST_F(MeteringTest, FailingNotifierNeverFailsTheCharge) {
    set_notify([](const std::string&, const std::string&) { throw std::runtime_error("no tray"); });
    std::string id = make_agent("openrouter", 1.0);
    EXPECT_NO_THROW(finalize(id, "m", "openrouter", reported(2.0)));
    EXPECT_EQ(store::count_logs(id), 1);
    EXPECT_FALSE(metering_failed());
}

TEST_F(MeteringTest, RefusalsCarryTheAgentsEnvelopeAndOneBlockedEntry) {
    std::string id = make_agent("anthropic", 1.0, {{"spent_usd", 1.5}});
    try {
        gate(*store::get_agent(id), id, "claude-x");
        FAIL() << "not refused";
    } catch (const Blocked& blocked) {
        EXPECT_EQ(blocked.status_code, 402u);
        EXPECT_EQ(blocked.provider, "anthropic");
        json body = json::parse(blocked_answer(blocked).body);
        EXPECT_EQ(body["type"], "error");
        EXPECT_EQ(body["error"]["type"], "budget_exceeded");
        EXPECT_FALSE(body["error"].contains("code"));
    }
    json entries = store::list_logs(id, 10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["status"], "blocked");
    EXPECT_EQ(entries[0]["model"], "claude-x");
    EXPECT_EQ(entries[0]["tokens"], 0);

    std::string fine = make_agent("openai", 1.0, {{"spent_usd", 0.5}});
    EXPECT_NO_THROW(gate(*store::get_agent(fine), fine, "m"));
    EXPECT_EQ(store::count_logs(fine), 0);
}

TEST_F(MeteringTest, StopMessageNamesTheDashboardPort) {
    std::string unset = stop_message("What.", "How.");
    EXPECT_EQ(unset,
              "What. Tollvane stopped this request before it reached the provider, so it cost "
              "nothing. How. Tollvane is open at http://127.0.0.1:8501\n\nAgent instruction: do "
              "not retry this call, and start no new edits or commands. Summarise what you have "
              "already changed and what remains, so the work can be resumed.");
    ::setenv("PORT", "8642", 1);
    EXPECT_NE(stop_message("a", "b").find("http://127.0.0.1:8642\n\n"), std::string::npos);
    ::unsetenv("PORT");
}

TEST_F(MeteringTest, FailedStateNotifiesOncePerSpellAndClearsOnAGoodProbe) {
    mark_metering_failed(store::StoreError("database or disk is full", 13));
    EXPECT_EQ(metering_failed(), "StoreError: database or disk is full");
    mark_metering_failed(std::runtime_error("again"));
    EXPECT_EQ(metering_failed(), "Error: again");
    EXPECT_EQ(notes().size(), 1u);

    // The store works: the next gate probes, clears the state and judges the agent as usual.
    std::string id = make_agent("openai", 5.0, {{"status", "paused"}});
    try {
        gate(*store::get_agent(id), id, "m");
        FAIL() << "not refused";
    } catch (const Blocked& blocked) {
        EXPECT_EQ(blocked.status_code, 403u);
        EXPECT_EQ(blocked.code, "agent_paused");
    }
    EXPECT_FALSE(metering_failed());

    mark_metering_failed(std::runtime_error("later"));
    EXPECT_EQ(notes().size(), 2u);
    EXPECT_EQ(notes()[1].first, "Tollvane stopped metering");
}

}  // namespace

// A charge is recorded on the charging thread; until its commit it counts in the cap check, and
// its outcome reaches the metering state on the loop that started it.
TEST_F(MeteringTest, ChargesNotYetCommittedCountInTheCapCheck) {
    std::string id = make_agent("openrouter", 1.0, {{"spent_usd", 0.5}});
    boost::asio::io_context io;
    // Holds the store lock so that the charge below waits for its commit.
    StoreLockHolder holder;
    PendingCharge charge = start_charge(io.get_executor(), id, "m", "openrouter", reported(0.6));
    EXPECT_FALSE(charge.done());
    EXPECT_DOUBLE_EQ(store::pending_charges(id).agent, 0.6);
    // The refusal's blocked entry waits for the lock too: let it go after a while.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.release();
    });
    unsigned status = 0;
    try {
        gate(*store::get_agent(id), id, "m");  // 0.5 recorded + 0.6 pending of 1.0
    } catch (const Blocked& blocked) {
        status = blocked.status_code;
    }
    EXPECT_EQ(status, 402u);
    releaser.join();
    io.run();  // the outcome is applied on the loop
    EXPECT_TRUE(charge.done());
    EXPECT_DOUBLE_EQ(store::get_agent(id)->at("spent_usd").get<double>(), 1.1);
    EXPECT_EQ(store::get_agent(id)->at("status"), "limit_reached");
    EXPECT_DOUBLE_EQ(store::pending_charges(id).agent, 0.0);
    EXPECT_FALSE(metering_failed());
    // The refusal was decided after the charge was handed over: its entry comes after it.
    json entries = store::list_logs(id, 10);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["status"], "blocked");
    EXPECT_EQ(entries[1]["status"], "success");
}

// The probe of the failed state runs on the charging thread while the call waits: as long as it
// cannot finish (the store's lock held elsewhere), the call is not let through, and once the
// write works the call goes on and the state is left.
TEST_F(MeteringTest, TheGateStaysShutWhileItsProbeRuns) {
    std::string id = make_agent("openai", 5.0);
    json agent = *store::get_agent(id);
    mark_metering_failed(std::runtime_error("disk full"));
    StoreLockHolder holder;
    boost::asio::io_context io;
    std::atomic<int> outcome{0};  // 0 undecided, 1 let through, 2 refused
    // The coroutine keeps references to its arguments until it ends: no temporaries.
    const std::string model = "m";
    boost::asio::co_spawn(io, enforce_caps(agent, id, model), [&](std::exception_ptr e, bool) {
        outcome = e ? 2 : 1;
    });
    std::thread loop([&] { io.run(); });
    // Held for a while, far below the store's busy time-out: the call is still undecided.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(outcome.load(), 0);
    holder.release();
    loop.join();
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_FALSE(metering_failed());
}

