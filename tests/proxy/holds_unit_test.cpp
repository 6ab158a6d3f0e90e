// The hold of one call: what each route's body says about its most expensive outcome, how the
// maximum output is lowered to what is left (at the exact edge of each rule), and what the
// amended body carries.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/money.hpp"
#include "proxy/holds.hpp"

namespace {

using tollvane::json;
using tollvane::pricing::Rate;
using namespace tollvane::proxy;

// $1 per million input tokens and $2 per million output tokens: every figure below is exact.
const Rate RATE{0.001, 0.002, "custom"};
// RATE is quoted per 1,000 tokens, so this is its second figure divided by 1,000. The two must
// change together, since the expected figures below are worked out from both.
constexpr double PER_OUTPUT = 0.000002;

/// A room as money is kept: to 8 places, as the costs it is compared with.
double money(double x) {
    // A sum such as 0.001 + 256 * PER_OUTPUT can land a hair beside 0.001512 in binary. Rounding
    // puts it on the same 8-place grid as the costs, so a row meant to sit exactly on an edge does
    // not fall on the wrong side of it.
    return tollvane::round_money(x);
}

tollvane::proxy::CallShape shape_of(std::string_view route, const std::string& provider,
                                    const std::string& text) {
    // A body that is not valid JSON throws here and fails the test, so a typing slip in a table
    // row cannot pass for an empty shape.
    return call_shape(route, provider, json::parse(text));
}

// Each row sets apart two things read from one body: the members a trim would write to, and the
// maximum the caller named. A body without a maximum still has a member to write, because a trim
// then has to add one.
TEST(HoldShape, EachRouteNamesItsMaximumOutput) {
    struct Case {
        const char* name;
        const char* route;
        const char* provider;
        std::string body;
        // Compared as a whole vector, so order counts: max_completion_tokens is expected before
        // max_tokens even where the body gives them the other way round.
        std::vector<std::string> members;
        // Empty when the body gives no usable figure, which covers 0 and a number written as text
        // as well as a missing member.
        std::optional<std::int64_t> named;
        bool has_output;
        // Expected true in the messages rows alone; there the input is held at the dearer
        // cache-write price.
        bool cache_write;
        // Taken from "n"; a missing or null "n" counts as one answer.
        std::int64_t answers;
        // Set only when thinking is enabled: the row with type "disabled" carries a budget of 2000
        // and still expects none.
        std::optional<std::int64_t> thinking;
        // The defaults describe the common call (it has output, one answer, no cache write, no
        // thinking), so a row spells out only what departs from it. In the initialiser list the
        // name inside the brackets is the parameter, which hides the member of the same name.
        Case(const char* name, const char* route, const char* provider, std::string body,
             std::vector<std::string> members, std::optional<std::int64_t> named,
             bool has_output = true, bool cache_write = false, std::int64_t answers = 1,
             std::optional<std::int64_t> thinking = std::nullopt)
            : name(name),
              route(route),
              provider(provider),
              body(std::move(body)),
              members(std::move(members)),
              named(named),
              has_output(has_output),
              cache_write(cache_write),
              answers(answers),
              thinking(thinking) {}
    };
    // Where a body names both maxima, 300 and 900, the hold must cover 900, the dearer outcome,
    // and both members are listed so that neither is left above a lowered figure.
    const std::vector<Case> cases = {
        {"chat, openai, no maximum",
         "chat",
         "openai",
         R"({"model":"gpt-4o","messages":[]})",
         {"max_completion_tokens"},
         std::nullopt},
        {"chat, another provider, no maximum",
         "chat",
         "groq",
         R"({"model":"llama"})",
         {"max_tokens"},
         std::nullopt},
        {"chat, max_tokens",
         "chat",
         "openai",
         R"({"model":"gpt-4o","max_tokens":500})",
         {"max_tokens"},
         500},
        {"chat, max_completion_tokens",
         "chat",
         "deepseek",
         R"({"model":"x","max_completion_tokens":700})",
         {"max_completion_tokens"},
         700},
        {"chat, both: the larger holds, both are lowered",
         "chat",
         "openai",
         R"({"max_tokens":300,"max_completion_tokens":900})",
         {"max_completion_tokens", "max_tokens"},
         900},
        {"chat, several answers",
         "chat",
         "openai",
         R"({"max_tokens":10,"n":3})",
         {"max_tokens"},
         10,
         true,
         false,
         3},
        {"chat, a maximum that names nothing (0, text, null)",
         "chat",
         "openai",
         R"({"max_tokens":0,"max_completion_tokens":"500","n":null})",
         {"max_completion_tokens"},
         std::nullopt},
        {"responses",
         "responses",
         "openai",
         R"({"model":"o3","max_output_tokens":400})",
         {"max_output_tokens"},
         400},
        {"responses, no maximum",
         "responses",
         "openai",
         R"({"input":"hi"})",
         {"max_output_tokens"},
         std::nullopt},
        {"messages",
         "messages",
         "anthropic",
         R"({"max_tokens":1000,"messages":[]})",
         {"max_tokens"},
         1000,
         true,
         true},
        {"messages with extended thinking",
         "messages",
         "anthropic",
         R"({"max_tokens":4000,"thinking":{"type":"enabled","budget_tokens":2000}})",
         {"max_tokens"},
         4000,
         true,
         true,
         1,
         2000},
        {"messages with thinking off",
         "messages",
         "anthropic",
         R"({"max_tokens":4000,"thinking":{"type":"disabled","budget_tokens":2000}})",
         {"max_tokens"},
         4000,
         true,
         true},
        {"embeddings", "embeddings", "openai", R"({"input":"hello"})", {}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const CallShape s = shape_of(c.route, c.provider, c.body);
        EXPECT_EQ(s.output_members, c.members) << c.name;
        EXPECT_EQ(s.named_output, c.named) << c.name;
        EXPECT_EQ(s.has_output, c.has_output) << c.name;
        EXPECT_EQ(s.input_as_cache_write, c.cache_write) << c.name;
        EXPECT_EQ(s.answers, c.answers) << c.name;
        EXPECT_EQ(s.thinking_budget, c.thinking) << c.name;
        // Only a floor is checked, as the input count is an estimate: even a body with no message
        // text must count for at least one token, so that no call is held as free of input.
        EXPECT_GE(s.input_tokens, 1) << c.name;
    }
}

TEST(HoldShape, SystemToolsAndInputCountTowardsTheInput) {
    const std::string bare = R"({"model":"claude-sonnet-4","max_tokens":100,"messages":[)"
                             R"({"role":"user","content":"Fix the failing test."}]})";
    // Model, maximum and message are the same as in the bare body, so a higher count can only come
    // from the system text and the tools.
    const std::string full =
        R"({"model":"claude-sonnet-4","max_tokens":100,"system":"You are a careful engineer.",)"
        R"("tools":[{"name":"bash","description":"Runs a command","input_schema":{"type":)"
        R"("object"}}],"messages":[{"role":"user","content":"Fix the failing test."}]})";
    const CallShape without = shape_of("messages", "anthropic", bare);
    const CallShape with = shape_of("messages", "anthropic", full);
    // The comparison is strict but names no figures, which lets the way tokens are estimated
    // change without touching this test.
    EXPECT_GT(with.input_tokens, without.input_tokens);
    const std::string short_input = R"({"model":"o3","input":"Hi."})";
    const std::string long_input = R"({"model":"o3","input":"Summarise the diff.",)"
                                   R"("instructions":"Be brief."})";
    EXPECT_GT(shape_of("responses", "openai", long_input).input_tokens,
              shape_of("responses", "openai", short_input).input_tokens);
}

// Sets only what the decision table varies. The rows rely on the defaults of CallShape for the
// rest: one answer, output present, input at the plain price, no thinking budget.
CallShape plain_shape(std::int64_t input, std::optional<std::int64_t> named) {
    CallShape s;
    s.input_tokens = input;
    s.output_members = {"max_tokens"};
    s.named_output = named;
    return s;
}

TEST(HoldDecide, TrimsToWhatIsLeftAndRefusesBelowTheLeastOutput) {
    // 1,000 input tokens cost $0.001; each output token $0.000002.
    struct Case {
        const char* name;
        CallShape shape;
        // Takes the place of the maximum when the shape names none: 4096 with ample room is held
        // as it stands and does not count as trimmed.
        std::int64_t model_max;
        std::vector<Ceiling> ceilings;
        bool refused;
        // Compared only for calls that are let through; in refused rows this and the next field
        // are there to fill the row.
        std::int64_t max_output;
        bool trimmed;
        // Index into ceilings of the one that decided. A trim points to the tightest, a refusal to
        // the first that cannot hold the least output, so of two equal ceilings at 0.0011 the
        // earlier is named.
        std::size_t binding;
        // Left empty, it means the budget is expected to come out as the shape had it.
        std::optional<std::int64_t> thinking;
        Case(const char* name, CallShape shape, std::int64_t model_max,
             std::vector<Ceiling> ceilings, bool refused, std::int64_t max_output, bool trimmed,
             std::size_t binding = 0, std::optional<std::int64_t> thinking = std::nullopt)
            : name(name),
              shape(std::move(shape)),
              model_max(model_max),
              ceilings(std::move(ceilings)),
              refused(refused),
              max_output(max_output),
              trimmed(trimmed),
              binding(binding),
              thinking(thinking) {}
    };
    using K = Ceiling::Kind;
    CallShape thinking = plain_shape(1000, 4000);
    // With thinking on, the least output is no longer 256 but 1025: the least budget of 1024 and
    // one token above it. A room for 1024 output tokens is therefore refused.
    thinking.thinking_budget = 2000;
    CallShape two_answers = plain_shape(1000, 1000);
    // Both answers are paid from one room: 0.002 left after the input, divided by 2 * 0.000002,
    // gives 500 tokens each.
    two_answers.answers = 2;
    CallShape cached = plain_shape(1000, 1000);
    // Cache writes cost 1.25 times the input price, so the input takes 0.00125. A room of 0.003
    // then leaves 0.00175, which is 875 tokens instead of 1000.
    cached.input_as_cache_write = true;
    CallShape embeddings;
    embeddings.input_tokens = 1000;
    // Without output there is nothing to lower, so the input either fits the room or the call is
    // refused.
    embeddings.has_output = false;
    // The edges are one step of the 8-place grid apart. A room of 0.00299999 leaves 0.00199999, or
    // 999.995 tokens, which rounds down to 999. A maximum under 256 is its own least output: 100
    // goes through whole or is refused, and is never cut to 50.
    const std::vector<Case> cases = {
        {"room for exactly the maximum asked",
         plain_shape(1000, 1000),
         128000,
         {{K::agent_budget, 0.003}},
         false,
         1000,
         false},
        {"a hundred-millionth short: one token less",
         plain_shape(1000, 1000),
         128000,
         {{K::agent_budget, 0.00299999}},
         false,
         999,
         true},
        {"room for exactly the least output",
         plain_shape(1000, 1000),
         128000,
         {{K::agent_budget, money(0.001 + 256 * PER_OUTPUT)}},
         false,
         256,
         true},
        {"a hundred-millionth short of it: refused",
         plain_shape(1000, 1000),
         128000,
         {{K::agent_budget, money(0.001 + 256 * PER_OUTPUT - 0.00000001)}},
         true,
         1000,
         false},
        {"no maximum named: the model's figure, lowered",
         plain_shape(1000, std::nullopt),
         128000,
         {{K::agent_budget, 0.01}},
         false,
         4500,
         true},
        {"no maximum named, room for the model's figure",
         plain_shape(1000, std::nullopt),
         4096,
         {{K::agent_budget, 1.0}},
         false,
         4096,
         false},
        {"a small maximum that fits goes as it is",
         plain_shape(1000, 100),
         128000,
         {{K::agent_budget, money(0.001 + 150 * PER_OUTPUT)}},
         false,
         100,
         false},
        {"a small maximum that does not fit is refused",
         plain_shape(1000, 100),
         128000,
         {{K::agent_budget, money(0.001 + 50 * PER_OUTPUT)}},
         true,
         100,
         false},
        {"input alone passes the room",
         plain_shape(1000, 1000),
         128000,
         {{K::agent_budget, 0.0009}},
         true,
         1000,
         false},
        {"nothing left",
         plain_shape(1000, 1000),
         128000,
         {{K::agent_budget, -0.5}},
         true,
         1000,
         false},
        {"the tightest ceiling trims",
         plain_shape(1000, 1000),
         128000,
         {{K::agent_budget, 1.0}, {K::account_cap, 0.002}, {K::call_ceiling, 0.0016}},
         false,
         300,
         true,
         2},
        {"the first ceiling that cannot hold the least output refuses",
         plain_shape(1000, 1000),
         128000,
         {{K::agent_budget, 1.0}, {K::account_cap, 0.0011}, {K::call_ceiling, 0.0011}},
         true,
         1000,
         false,
         1},
        {"thinking budget lowered below the new maximum",
         thinking,
         128000,
         {{K::agent_budget, money(0.001 + 1500 * PER_OUTPUT)}},
         false,
         1500,
         true,
         0,
         1499},
        {"thinking budget already below the new maximum stays",
         thinking,
         128000,
         {{K::agent_budget, money(0.001 + 3000 * PER_OUTPUT)}},
         false,
         3000,
         true,
         0,
         2000},
        {"thinking: room for exactly the least budget and one token",
         thinking,
         128000,
         {{K::agent_budget, money(0.001 + 1025 * PER_OUTPUT)}},
         false,
         1025,
         true,
         0,
         1024},
        {"thinking: no room for the least budget",
         thinking,
         128000,
         {{K::agent_budget, money(0.001 + 1024 * PER_OUTPUT)}},
         true,
         4000,
         false,
         0,
         2000},
        {"several answers pay the output each",
         two_answers,
         128000,
         {{K::agent_budget, money(0.001 + 1000 * PER_OUTPUT)}},
         false,
         500,
         true},
        {"input priced as cache writes",
         cached,
         128000,
         {{K::agent_budget, money(0.00125 + 1000 * PER_OUTPUT)}},
         false,
         1000,
         false},
        {"input priced as cache writes, a little short",
         cached,
         128000,
         {{K::agent_budget, money(0.001 + 1000 * PER_OUTPUT)}},
         false,
         875,
         true},
        {"embeddings that fit", embeddings, 128000, {{K::agent_budget, 0.001}}, false, 0, false},
        {"embeddings that do not",
         embeddings,
         128000,
         {{K::agent_budget, 0.00099999}},
         true,
         0,
         false},
        {"no ceiling", plain_shape(1000, 1000), 128000, {}, false, 1000, false},
    };
    for (const Case& c : cases) {
        const HoldDecision d = decide_hold(c.shape, RATE, c.model_max, c.ceilings);
        EXPECT_EQ(d.refused, c.refused) << c.name;
        // A refusal is judged by its ceiling alone; the maximum, the cost and the thinking budget
        // are compared only for a call that goes ahead.
        if (c.refused) {
            EXPECT_EQ(d.binding, c.binding) << c.name;
            continue;
        }
        EXPECT_EQ(d.max_output, c.max_output) << c.name;
        EXPECT_EQ(d.trimmed, c.trimmed) << c.name;
        // When nothing was lowered no ceiling was decisive, so the index is left unchecked.
        if (c.trimmed) {
            EXPECT_EQ(d.binding, c.binding) << c.name;
        }
        EXPECT_EQ(d.thinking_budget, c.thinking ? c.thinking : c.shape.thinking_budget) << c.name;
        // Ties the decision to hold_cost: the amount held must be the price of the maximum decided
        // on, not of the one asked for.
        EXPECT_DOUBLE_EQ(d.cost, hold_cost(c.shape, RATE, d.max_output)) << c.name;
        // Compared without tolerance against every ceiling, not just the binding one. This is the
        // promise of a hold, and it is why the rooms above are rounded as money.
        for (const Ceiling& ceiling : c.ceilings) EXPECT_LE(d.cost, ceiling.room) << c.name;
    }
}

// The room of 0.0001 does not even cover the input at 0.001, yet the refusal must still carry the
// full price of the smallest call that would have been let through.
TEST(HoldDecide, ARefusalSaysWhatTheLeastOutputWouldCost) {
    const HoldDecision d =
        decide_hold(plain_shape(1000, 1000), RATE, 128000, {{Ceiling::Kind::agent_budget, 0.0001}});
    // Stops here if the call was let through, since the least figures below are about a refusal.
    ASSERT_TRUE(d.refused);
    EXPECT_EQ(d.least_output, MIN_TRIMMED_OUTPUT);
    // Input 0.001 plus 256 * 0.000002 makes 0.001512. The 256 is written out, so a change to
    // MIN_TRIMMED_OUTPUT has to be made here and in the decision table too.
    EXPECT_DOUBLE_EQ(d.least_cost, money(0.001 + 256 * PER_OUTPUT));
}

// Runs the whole path for each body: read its shape, decide against one ceiling, write the amended
// body, then parse that text again and compare it member by member with the original.
TEST(HoldTrim, TheAmendedBodyKeepsEverythingElse) {
    struct Case {
        const char* name;
        const char* route;
        const char* provider;
        std::string body;
        // Has to lie below the maximum asked and at or above the least output (256, or 1025 with
        // thinking); otherwise the call is not trimmed, or is refused, and the row stops the test.
        std::int64_t room_tokens;  // output tokens the room affords
        json expect;               // the members that must read so afterwards
    };
    const std::vector<Case> cases = {
        {"chat without a maximum, openai",
         "chat",
         "openai",
         R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true})",
         300,
         {{"max_completion_tokens", 300}, {"stream", true}}},
        {"chat without a maximum, groq",
         "chat",
         "groq",
         R"({"model":"llama","messages":[]})",
         300,
         {{"max_tokens", 300}}},
        {"chat with both",
         "chat",
         "openai",
         R"({"max_tokens":5000,"max_completion_tokens":9000})",
         400,
         {{"max_tokens", 400}, {"max_completion_tokens", 400}}},
        {"responses",
         "responses",
         "openai",
         R"({"model":"o3","input":"x","max_output_tokens":9000,"reasoning":{"effort":"high"}})",
         2000,
         {{"max_output_tokens", 2000}, {"reasoning", {{"effort", "high"}}}}},
        {"messages with thinking",
         "messages",
         "anthropic",
         R"({"model":"claude-sonnet-4","max_tokens":16000,"thinking":{"type":"enabled",)"
         R"("budget_tokens":10000},"messages":[]})",
         5000,
         {{"max_tokens", 5000}, {"thinking", {{"type", "enabled"}, {"budget_tokens", 4999}}}}},
    };
    for (const Case& c : cases) {
        const json body = json::parse(c.body);
        const CallShape shape = call_shape(c.route, c.provider, body);
        // Pricing the room with the same function and shape puts it exactly at room_tokens
        // whatever the input estimate is, so the expected maximum does not depend on how tokens
        // are counted.
        const double room = hold_cost(shape, RATE, c.room_tokens);
        const HoldDecision d =
            decide_hold(shape, RATE, 128000, {{Ceiling::Kind::agent_budget, room}});
        // These two stop the test rather than go on, because an amended body is only meaningful
        // for a call that was let through and lowered.
        ASSERT_FALSE(d.refused) << c.name;
        ASSERT_TRUE(d.trimmed) << c.name;
        const json out = json::parse(trimmed_body(body, shape, d));
        for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(out[key], value) << c.name;
        // Whatever the row does not list, such as the model and the messages, must come back with
        // the value it had.
        for (const auto& [key, value] : body.items()) {
            if (!c.expect.contains(key)) {
                EXPECT_EQ(out[key], value) << c.name << ": " << key;
            }
        }
        // The provider's own rule for thinking: at least 1,024 and below the maximum.
        if (out.contains("thinking")) {
            EXPECT_GE(out["thinking"]["budget_tokens"].get<std::int64_t>(), MIN_THINKING_BUDGET);
            // The budget is one below the maximum at most: with 5000 tokens of room, 10000 becomes
            // 4999.
            EXPECT_LT(out["thinking"]["budget_tokens"], out["max_tokens"]);
        }
    }
}

// Names are looked up with a date at the end or a provider prefix in front, so both forms must
// find the figure of their family.
TEST(HoldPricing, TheModelsMaximumOutput) {
    using tollvane::pricing::max_output_tokens;
    EXPECT_EQ(max_output_tokens("gpt-4o-2024-11-20"), 16384);
    EXPECT_EQ(max_output_tokens("openai/gpt-4.1-mini"), 32768);
    EXPECT_EQ(max_output_tokens("claude-3-5-haiku-20241022"), 8192);
    // Unknown models, and families whose newest member reaches it, take the default.
    EXPECT_EQ(max_output_tokens("gpt-5-mini"), tollvane::pricing::DEFAULT_MAX_OUTPUT_TOKENS);
    EXPECT_EQ(max_output_tokens("claude-sonnet-4-6"), tollvane::pricing::DEFAULT_MAX_OUTPUT_TOKENS);
    EXPECT_EQ(max_output_tokens("my-local-model"), tollvane::pricing::DEFAULT_MAX_OUTPUT_TOKENS);
}

}  // namespace

namespace {

// Both numbers are the largest a signed 64-bit integer holds, so multiplying them, or adding one
// to either, as integers would overflow. The decision has to come out right all the same.
TEST(HoldDecide, HostileMaximaNeitherOverflowNorSlipThrough) {
    const std::string body = R"({"model":"gpt-4o","max_tokens":9223372036854775807,)"
                             R"("n":9223372036854775807,"messages":[]})";
    const CallShape shape = call_shape("chat", "openai", json::parse(body));
    // The figure is kept as named, not cut to a model's maximum when the shape is read.
    EXPECT_EQ(shape.named_output, std::numeric_limits<std::int64_t>::max());
    // Paid output: not even the least output of every answer fits a real budget.
    HoldDecision d = decide_hold(shape, RATE, 128000, {{Ceiling::Kind::agent_budget, 1000.0}});
    // Counted in full, 256 tokens for each of some 9.2e18 answers come to about $4.7e15, far
    // beyond the room of $1,000.
    EXPECT_TRUE(d.refused);
    // Free output: the maximum is held as asked, the input priced.
    const Rate free_output{0.001, 0.0, "custom"};
    // With an output price of zero, dividing the room by it gives no usable token count, so this
    // case must be decided without that division limiting the output.
    d = decide_hold(shape, free_output, 128000, {{Ceiling::Kind::agent_budget, 1000.0}});
    EXPECT_FALSE(d.refused);
    EXPECT_FALSE(d.trimmed);
    // Also fails if the cost is not a number, as any comparison with NaN is false.
    EXPECT_LE(d.cost, 1000.0);
}

}  // namespace
