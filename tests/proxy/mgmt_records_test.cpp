// The management summary, checked without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/management.hpp"

namespace tollvane::proxy {
namespace {

// Pins the summary that summarize builds from an array of agents, an array of log entries and a
// day given as text. The two helpers build those inputs by hand, so the day and the order of the
// logs are fixed by the test. Agents feed the totals and the per-provider groups, while logs feed
// today's count and the recent list, and the tests vary one side at a time.
json agent(const char* provider, double spent, json limit, const char* status = "active") {
    return {{"provider", provider}, {"limit_usd", limit}, {"spent_usd", spent}, {"status", status}};
}

json entry(const std::string& timestamp, int n = 0) {
    return {{"timestamp", timestamp}, {"agent_id", "x"}, {"n", n}};
}

TEST(Summarize, EmptyStoreStillListsLogsOfDeletedAgents) {
    json logs = json::array({entry("2026-03-01T10:00:00+00:00")});
    json s = summarize(json::array(), logs, "2026-03-01");
    EXPECT_EQ(s.dump(),
              R"({"total_spend_usd":0.0,"total_limit_usd":0.0,"active_agents":0,"total_agents":0,)"
              R"("requests_today":1,"by_provider":{},"recent_logs":[)" +
                  logs[0].dump() + "]}");
}

TEST(Summarize, GroupsByProviderInFirstOccurrenceOrder) {
    // A null limit adds nothing to the total (3 + 10 + 2.5 + 1 = 16.5), and the paused and
    // limit_reached agents are left out of active_agents yet still count towards spend.
    json agents = json::array({agent("groq", 1.5, 3), agent("openai", 0.1, 10, "paused"),
                               agent("custom", 0.25, nullptr, "limit_reached"),
                               agent("openai", 0.2, 2.5), agent("custom", 0.5, 1)});
    json s = summarize(agents, json::array(), "2026-03-01");
    EXPECT_DOUBLE_EQ(s["total_spend_usd"].get<double>(), 2.55);
    EXPECT_DOUBLE_EQ(s["total_limit_usd"].get<double>(), 16.5);
    EXPECT_EQ(s["active_agents"], 3);
    EXPECT_EQ(s["total_agents"], 5);
    // Comparing the dumped text also checks key order, and that 0.1 + 0.2 comes out as 0.3 with no
    // floating-point tail.
    EXPECT_EQ(
        s["by_provider"].dump(),
        R"({"groq":{"spend_usd":1.5,"agent_count":1},"openai":{"spend_usd":0.3,"agent_count":2},)"
        R"("custom":{"spend_usd":0.75,"agent_count":2}})");
}

TEST(Summarize, RoundsSumsToSixPlaces) {
    // The overall spend keeps its full sum until the end: 0.1234564 + 0.0000004 = 0.1234568, which
    // rounds to 0.123457, one step above the provider's own figure.
    json agents =
        json::array({agent("openai", 0.1234564, 0.0000004), agent("openai", 0.0000004, 1)});
    json s = summarize(agents, json::array(), "2026-03-01");
    EXPECT_EQ(s["total_spend_usd"].get<double>(), 0.123457);
    EXPECT_EQ(s["total_limit_usd"].get<double>(), 1.0);
    // Rounded after every addition: 0.123456 + 0.0000004 stays 0.123456.
    EXPECT_EQ(s["by_provider"]["openai"]["spend_usd"].get<double>(), 0.123456);
}

TEST(Summarize, CountsTodaysEntriesOfEveryStatusAndListsTenNewest) {
    json logs = json::array();
    // Seconds repeat for i = 10 and 11, so n identifies an entry where the timestamp can't. The
    // expected n of 0 to 9 shows the list keeps the given order, without sorting.
    for (int i = 0; i < 12; ++i)
        logs.push_back(entry("2026-03-02T00:00:0" + std::to_string(i % 10), i));
    logs.push_back(entry("2026-03-01T23:59:59.999999+00:00", 12));
    // An entry without a timestamp must neither throw nor count as today's.
    logs.push_back(json{{"agent_id", "no-stamp"}});
    json s = summarize(json::array(), logs, "2026-03-02");
    EXPECT_EQ(s["requests_today"], 12);
    ASSERT_EQ(s["recent_logs"].size(), 10u);
    EXPECT_EQ(s["recent_logs"][0]["n"], 0);
    EXPECT_EQ(s["recent_logs"][9]["n"], 9);
}

}  // namespace
}  // namespace tollvane::proxy
