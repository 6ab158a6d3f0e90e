// A helper for the browser test and for looking at the dashboard by hand, working on the store
// named by TOLLVANE_STORE_DIR:
//   dashboard_tool serve WEB [SETTING ...]        runs the dashboard runtime, as the launcher's
//                                                 child does
//   dashboard_tool record AGENT_ID MODEL IN OUT [PRICING]
//                                                 charges one answered call, priced as the proxy
//                                                 prices it, its pricing source PRICING if given
//   dashboard_tool demo                           a few agents and two weeks of calls
//   dashboard_tool bulk N                         N charged calls spread over five agents
//   dashboard_tool proxy                          the Proxy API on a free port; prints
//                                                 "listening PORT" once it serves
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "dashboard/dashboard_server.hpp"
#include "pricing/pricing.hpp"
#include "proxy/proxy_server.hpp"
#include "store/storage.hpp"

namespace {

namespace store = tollvane::store;
namespace pricing = tollvane::pricing;

void record(const std::string& agent, const std::string& model, std::int64_t in, std::int64_t out,
            const std::string& pricing_source = {}) {
    store::Charge c;
    c.agent_id = agent;
    c.model = model;
    c.input_tokens = in;
    c.output_tokens = out;
    c.cost = pricing::calc_cost_usd(model, in, out);
    c.stop_reason = "end_turn";
    c.pricing_source = pricing_source.empty() ? pricing::rate_source(model) : pricing_source;
    store::record_request(c);
}

void demo() {
    auto claude = store::create_agent("Claude Code — laptop", "anthropic",
                                      "sk-ant-api03-demo-key-0000abcd", 25.0, "daily");
    auto codex =
        store::create_agent("Codex CLI", "openai", "sk-proj-demo-key-1111wxyz", 40.0, "weekly");
    auto crew = store::create_agent("Research crew", "openrouter", "sk-or-v1-demo-2222efgh", 10.0,
                                    "monthly");
    store::create_agent("Local vLLM", "custom", "", 5.0, "total", "http://127.0.0.1:9000/v1");
    const std::string a = claude["id"], b = codex["id"], c = crew["id"];
    for (int i = 0; i < 14; ++i) {
        record(a, "claude-sonnet-4-20250514", 40000 + 9000 * i, 1200 + 300 * i);
        record(b, "gpt-5-2025-08-07", 30000 + 4000 * i, 2000 + 100 * i);
        if (i % 3 == 0) record(c, "meta-llama/llama-3.3-70b-instruct", 8000, 900);
    }
    record(c, "acme-large-2", 5000, 600);  // no price row: billed by the fallback
    store::add_log(b, "gpt-5-2025-08-07", 0, 0.0, "blocked");
    store::set_global_cap(100.0, "monthly");
    store::update_agent(c, {{"status", "paused"}});
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 2 && args[0] == "serve")
            return tollvane::dashboard::run_dashboard(args[1], {args.begin() + 2, args.end()});
        if ((args.size() == 5 || args.size() == 6) && args[0] == "record") {
            record(args[1], args[2], std::stoll(args[3]), std::stoll(args[4]),
                   args.size() == 6 ? args[5] : std::string());
            return 0;
        }
        if (args.size() == 2 && args[0] == "bulk") {
            std::vector<std::string> ids;
            for (int i = 0; i < 5; ++i)
                ids.push_back(store::create_agent("Agent " + std::to_string(i + 1), "openai",
                                                  "sk-bulk-key-000000000", 1e6, "total")["id"]);
            const char* models[] = {"gpt-4o", "gpt-5-mini", "claude-sonnet-4", "o3", "acme-x"};
            const long n = std::stol(args[1]);
            for (long i = 0; i < n; ++i) record(ids[i % 5], models[i % 5], 1000 + i % 700, 200);
            return 0;
        }
        if (args.size() == 1 && args[0] == "proxy") {
            tollvane::proxy::ApiServer server;
            std::cout << "listening " << server.port() << std::endl;
            server.run();
            return 0;
        }
        if (args.size() == 1 && args[0] == "demo") {
            demo();
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "dashboard_tool: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: dashboard_tool serve WEB [SETTING ...] | record AGENT MODEL IN OUT "
                 "[PRICING] | demo "
                 "| proxy\n";
    return 2;
}
