// Usage extraction and stream trackers of the Responses, embeddings and messages routes, fed
// with the lines a provider sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/embeddings.hpp"
#include "proxy/messages.hpp"
#include "proxy/responses.hpp"

namespace tollvane::proxy {
namespace {

// Feeds provider JSON and stream lines into the parsing code of three routes and checks the token
// counts, stop reasons and end-of-stream signals that come out. Plain answers are parsed first and
// handed to a usage function. Streams go into a tracker one line at a time through on_line(),
// whose result tells whether that line ends the stream, and the accumulated state is read
// afterwards. Trackers are created fresh for each case or feed, so nothing carries over between
// cases. Order matters only inside a feed, where later events can replace what earlier ones set.
struct UsageCase {
    const char* usage;
    std::int64_t input, output, cached;
};

// The reported input total includes the cached tokens, so they are split off: 1000 with 300 cached
// gives input 700 and cached 300. The cached part is held between 0 and the total, which keeps the
// remaining input from going negative.
TEST(ResponsesUsageSplit, TakesTheCachedPartOutOfTheInput) {
    const std::vector<UsageCase> cases = {
        {R"({"input_tokens":1000,"input_tokens_details":{"cached_tokens":300},"output_tokens":200})",
         700, 200, 300},
        // Cached above the total is cut to it; a negative one counts as 0.
        {R"({"input_tokens":100,"input_tokens_details":{"cached_tokens":250}})", 0, 0, 100},
        {R"({"input_tokens":100,"input_tokens_details":{"cached_tokens":-5}})", 100, 0, 0},
        {R"({"input_tokens":100,"output_tokens":7})", 100, 7, 0},
        {R"({"input_tokens":100,"input_tokens_details":null})", 100, 0, 0},
        // Reasoning tokens are already inside output_tokens.
        {R"({"input_tokens":10,"output_tokens":50,"output_tokens_details":{"reasoning_tokens":40}})",
         10, 50, 0},
        // Whole numbers: fractions are dropped.
        {R"({"input_tokens":10.9,"output_tokens":2.5})", 10, 2, 0},
        // A bogus negative total must not credit the agent.
        {R"({"input_tokens":-40,"output_tokens":-1})", 0, 0, 0},
        {R"({"input_tokens":"12","output_tokens":null})", 12, 0, 0},
        {R"({"input_tokens":"twelve","output_tokens":{}})", 0, 0, 0},
        {"null", 0, 0, 0},
        {"{}", 0, 0, 0},
        {"[1,2]", 0, 0, 0},
    };
    // Rows must be valid JSON even when their shape is wrong, because json::parse throws on broken
    // text. Null, an array or a word in place of a number must come out of responses_usage as
    // zeros.
    for (const auto& c : cases) {
        ResponsesUsage u = responses_usage(json::parse(c.usage));
        EXPECT_EQ(u.input, c.input) << c.usage;
        EXPECT_EQ(u.output, c.output) << c.usage;
        EXPECT_EQ(u.cached, c.cached) << c.usage;
    }
}

// Ignores what on_line() returns, so it suits tests that look at the state left after the last
// line. A line fed after the final event is still processed.
ResponsesStreamTracker feed_responses(const std::vector<std::string>& lines) {
    ResponsesStreamTracker t;
    for (const auto& l : lines) t.on_line(l);
    return t;
}

// A start event that already carries token counts, used to show that having usage does not make a
// line the end of a stream.
const std::string MESSAGE_START_LINE =
    R"(data: {"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})";

// The adjacent literals join without a newline, so this is a single stream line. Its "data: "
// prefix is six characters long, which is why substr(6) elsewhere yields the bare JSON for
// rebuilding the line under another prefix.
const std::string COMPLETED =
    R"(data: {"type":"response.completed","response":{"model":"gpt-5-2025","status":"completed",)"
    R"("usage":{"input_tokens":1000,"input_tokens_details":{"cached_tokens":300},"output_tokens":200}}})";

// The first event reports 5 input tokens and the last 1000 with 300 cached. The expected 700 shows
// that the final event's figures stand alone: adding the early count would give 705.
TEST(ResponsesStreamTracker, ChargesFromTheFinalEvent) {
    auto t =
        feed_responses({"event: response.created",
                        R"(data: {"type":"response.created","response":{"status":"in_progress",)"
                        R"("usage":{"input_tokens":5}}})",
                        "", R"(data: {"type":"response.output_text.delta","delta":"hi"})", "",
                        "event: response.completed", COMPLETED, ""});
    EXPECT_EQ(t.usage().input, 700);
    EXPECT_EQ(t.usage().output, 200);
    EXPECT_EQ(t.usage().cached, 300);
    EXPECT_EQ(t.stop_reason(), "completed");
    EXPECT_TRUE(t.completed());
}

// A missing or null status falls back to the end of the event type, so response.failed gives
// "failed". completed() depends on the final event bringing a usage object, not on success: an
// incomplete response with usage counts as completed, while one with null usage does not.
TEST(ResponsesStreamTracker, FinalEventsWithoutUsageOrStatus) {
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> stop;
        bool completed;
    };
    const std::vector<Case> cases = {
        {{R"(data: {"type":"response.failed","response":{"status":"failed"}})"}, "failed", false},
        {{R"(data: {"type":"response.failed","response":{"error":{}}})"}, "failed", false},
        {{R"(data: {"type":"response.failed"})"}, "failed", false},
        {{R"(data: {"type":"response.incomplete","response":{"status":null,"usage":{"output_tokens":3}}})"},
         "incomplete",
         true},
        {{R"(data: {"type":"response.incomplete","response":{"status":"incomplete","usage":null}})"},
         "incomplete",
         false},
        // [DONE] alone does not complete the stream.
        {{R"(data: {"type":"response.output_text.delta"})", "data: [DONE]"}, std::nullopt, false},
        // Trimmed payload; "data:" without its blank and other fields are not read.
        {{"data:    " + COMPLETED.substr(6) + "   "}, "completed", true},
        {{"data:" + COMPLETED.substr(6)}, std::nullopt, false},
        {{"event: " + COMPLETED.substr(6)}, std::nullopt, false},
        {{"data: {not json", R"(data: ["response.completed"])", R"(data: {"type":7})"},
         std::nullopt,
         false},
    };
    // The first line of a row labels its failures, so a row needs at least one line: front() on an
    // empty vector is undefined.
    for (const auto& c : cases) {
        auto t = feed_responses(c.lines);
        EXPECT_EQ(t.stop_reason(), c.stop) << c.lines.front();
        EXPECT_EQ(t.completed(), c.completed) << c.lines.front();
    }
}

// A later final event without usage updates the stop reason but neither clears the counts nor
// takes back completion.
TEST(ResponsesStreamTracker, AFailedEventAfterCompletionKeepsTheCounts) {
    auto t = feed_responses({COMPLETED, R"(data: {"type":"response.failed","response":{}})"});
    EXPECT_EQ(t.usage().input, 700);
    EXPECT_TRUE(t.completed());
    EXPECT_EQ(t.stop_reason(), "failed");
}

TEST(StreamTrackers, OnlyTheFinalEventCompletesTheStream) {
    // The relay charges a call before the event that completes it reaches the tool.
    const std::vector<std::pair<std::string, bool>> responses = {
        {COMPLETED, true},
        {R"(data: {"type":"response.failed"})", true},
        {R"(data: {"type":"response.incomplete","response":null})", true},
        {R"(data: {"type":"response.output_text.done","response":{"status":"completed"}})", false},
        {"data: [DONE]", false},
        {"event: response.completed", false},
        {"data: {broken", false},
    };
    for (const auto& [line, completes] : responses) {
        ResponsesStreamTracker t;
        EXPECT_EQ(t.on_line(line), completes) << line;
    }
    // The spaced message_stop row rules out matching on one exact compact spelling. The content
    // row holds the same word as escaped text written by the model, which must not be taken for
    // the event type.
    const std::vector<std::pair<std::string, bool>> messages = {
        {R"(data: {"type":"message_stop"})", true},
        {R"(data: {"type": "message_stop", "usage": {"output_tokens": 3}})", true},
        {MESSAGE_START_LINE, false},
        {R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})", false},
        {R"(data: {"type":"content_block_delta","delta":{"text":"\"message_stop\""}})", false},
        {"event: message_stop", false},
    };
    // A new tracker for each line makes the result depend on that line alone, without a
    // message_start before it.
    for (const auto& [line, completes] : messages) {
        AnthropicStreamTracker t;
        EXPECT_EQ(t.on_line(line), completes) << line;
    }
}

// prompt_tokens wins when it is above zero, and total_tokens is the fallback. The two are not
// added: 8 and 8 give 8, while 0 and 6 give 6. Null counts as 0.
TEST(EmbeddingsUsage, PromptTokensThenTotalTokens) {
    const std::vector<std::pair<const char*, std::int64_t>> cases = {
        {R"({"prompt_tokens":8,"total_tokens":8})", 8},
        {R"({"total_tokens":11})", 11},
        {R"({"prompt_tokens":0,"total_tokens":6})", 6},
        {R"({"prompt_tokens":null,"total_tokens":null})", 0},
        {"{}", 0},
        {"null", 0},
    };
    for (const auto& [usage, tokens] : cases) {
        EXPECT_EQ(embeddings_input_tokens(json::parse(usage)), tokens) << usage;
    }
}

// Unlike the Responses split, cache counts are not taken out of the input here: 12 input tokens
// stay 12 beside 400 read from the cache.
TEST(AnthropicUsage, PlainAnswerCounts) {
    AnthropicUsage u = anthropic_usage(
        json::parse(R"({"input_tokens":12,"output_tokens":30,"cache_read_input_tokens":400,)"
                    R"("cache_creation_input_tokens":50})"));
    EXPECT_EQ(u.input, 12);
    EXPECT_EQ(u.output, 30);
    EXPECT_EQ(u.cache_read, 400);
    EXPECT_EQ(u.cache_creation, 50);
    // A default-constructed json is null, which stands for an answer that has no usage at all.
    AnthropicUsage none = anthropic_usage(json());
    EXPECT_EQ(none.input + none.output + none.cache_read + none.cache_creation, 0);
}

// Returns the tracker after the last line, whether or not the stream reached message_stop, so it
// can also play a stream that broke off.
AnthropicStreamTracker feed_messages(const std::vector<std::string>& lines) {
    AnthropicStreamTracker t;
    for (const auto& l : lines) t.on_line(l);
    return t;
}

// The usage sits under "message" here, whereas the delta below carries it at the top level, so
// both places have to be read. Its output count of 1 is provisional and gets replaced later.
const std::string MESSAGE_START =
    R"(data: {"type":"message_start","message":{"id":"m","usage":{"input_tokens":25,)"
    R"("cache_read_input_tokens":100,"cache_creation_input_tokens":0,"output_tokens":1}}})";
// The explicit zero for input_tokens is the point of this event: taken literally, it would wipe
// out the 25 from the start event.
const std::string MESSAGE_DELTA =
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
    R"("usage":{"input_tokens":0,"output_tokens":80}})";

// Input is 25 and then 0, and stays 25. Output is 1 and then 80, and becomes 80 rather than 81. A
// zero is therefore treated as not reported, and a positive count replaces the earlier one.
TEST(AnthropicStreamTracker, StartCountsSurviveTheDeltaZeros) {
    auto t = feed_messages(
        {"event: message_start", MESSAGE_START, "",
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})",
         "", "event: message_delta", MESSAGE_DELTA, "", R"(data: {"type":"message_stop"})"});
    EXPECT_EQ(t.usage().input, 25);
    EXPECT_EQ(t.usage().output, 80);
    EXPECT_EQ(t.usage().cache_read, 100);
    EXPECT_EQ(t.usage().cache_creation, 0);
    EXPECT_EQ(t.stop_reason(), "end_turn");
}

// A stream that breaks off after its first event still has usage to report, while its stop reason
// remains unset.
TEST(AnthropicStreamTracker, CutOffStreamsAndNoise) {
    auto cut = feed_messages({MESSAGE_START});
    EXPECT_EQ(cut.usage().input, 25);
    EXPECT_EQ(cut.usage().output, 1);
    EXPECT_EQ(cut.stop_reason(), std::nullopt);

    // Usage given as an array, a string or null and a delta given as text must be skipped without
    // throwing. The line without a blank carries real counts of 25 and 100, so reading it by
    // mistake would show up in the sum.
    auto noise = feed_messages({
        R"(data: {"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
        "data:" + MESSAGE_START.substr(6),  // no blank after the colon: not read
        "data: {broken",
        R"(data: {"message":{"usage":[1]},"usage":"x","delta":{"stop_reason":""}})",
        R"(data: {"delta":"text","usage":null})",
    });
    EXPECT_EQ(noise.usage().input + noise.usage().output + noise.usage().cache_read, 0);
    EXPECT_EQ(noise.stop_reason(), std::nullopt);
}

// Output goes 1, 2, 80, 90 and ends at 90, not at the sum 173. The cache creation count of 9
// survives because later events leave it out. The events without a type show that usage and stop
// reason are picked up wherever they appear.
TEST(AnthropicStreamTracker, LaterSetCountsReplaceEarlierOnesAndLastStopWins) {
    auto t = feed_messages(
        {MESSAGE_START, R"(data: {"usage":{"cache_creation_input_tokens":9,"output_tokens":2}})",
         MESSAGE_DELTA,
         R"(data: {"delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":90}})"});
    EXPECT_EQ(t.usage().cache_creation, 9);
    EXPECT_EQ(t.usage().output, 90);
    EXPECT_EQ(t.stop_reason(), "max_tokens");
}

// Vector equality also fixes the order of the headers, with the beta header last.
TEST(AnthropicUpstreamHeaders, VersionDefaultsAndBetaOnlyWhenSet) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(anthropic_upstream_headers("sk-agent", std::nullopt, std::nullopt),
              (Headers{{"Content-Type", "application/json"},
                       {"x-api-key", "sk-agent"},
                       {"anthropic-version", "2023-06-01"}}));
    EXPECT_EQ(anthropic_upstream_headers("k", "", ""),
              (Headers{{"Content-Type", "application/json"},
                       {"x-api-key", "k"},
                       {"anthropic-version", "2023-06-01"}}));
    // A version given by the caller replaces the default, and the beta list is passed on as one
    // value, comma included.
    EXPECT_EQ(anthropic_upstream_headers("k", "2024-01-01", "prompt-caching-2024-07-31,x"),
              (Headers{{"Content-Type", "application/json"},
                       {"x-api-key", "k"},
                       {"anthropic-version", "2024-01-01"},
                       {"anthropic-beta", "prompt-caching-2024-07-31,x"}}));
}

}  // namespace
}  // namespace tollvane::proxy
