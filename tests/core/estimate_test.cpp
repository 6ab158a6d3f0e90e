// The token estimate against real tokenizers: every row of the checked-in table (counts made by
// tokenizer_table/regenerate.mjs) must be estimated at or above each tokenizer's count, and the
// request estimate must count every part of a body the provider bills.
#include "core/estimate.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace tollvane::core;
using tollvane::json;

namespace {

// The function-local static parses the file on the first call and hands every later caller the
// same object, so references into its rows stay valid for the whole run. If the file cannot be
// opened the text is empty and the parse throws, which fails the calling test instead of leaving
// an empty table.
const json& table() {
    static const json rows = [] {
        std::ifstream in(TOLLVANE_TOKENIZER_TABLE, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str()).at("rows");
    }();
    return rows;
}

// Takes the largest count any tokenizer gave this row, so one comparison covers them all. The
// search starts at 0, which is also the result for a row with no counts.
std::int64_t most_counted(const json& row) {
    std::int64_t most = 0;
    for (const auto& [name, count] : row.at("counts").items()) {
        most = std::max(most, count.get<std::int64_t>());
    }
    return most;
}

TEST(EstimateText, NeverBelowARealTokenizerAndNeverAboveTheBytes) {
    // Without this floor a truncated table would let the loop below pass with little or nothing
    // checked.
    ASSERT_GE(table().size(), 30u);
    for (const json& row : table()) {
        // Borrows the string from the shared table instead of copying it; the table is static, so
        // the reference cannot dangle.
        const std::string& text = row.at("text").get_ref<const std::string&>();
        const std::int64_t estimate = estimate_text_tokens(text);
        for (const auto& [tokenizer, count] : row.at("counts").items()) {
            EXPECT_GE(estimate, count.get<std::int64_t>())
                << row.at("name") << " under " << tokenizer;
        }
        // The upper side of the bound: a text may cost at most one token per byte, so an estimate
        // that grows without reason fails here too.
        EXPECT_LE(estimate, static_cast<std::int64_t>(text.size())) << row.at("name");
    }
}

TEST(EstimateText, SmallTexts) {
    struct Case {
        std::string text;
        std::int64_t tokens;
    };
    // Exact values at the small end. The three-byte sequence is valid UTF-8 for one character and
    // still counts 3, one per byte, while the two invalid bytes count 2 and the empty text counts
    // nothing.
    const Case cases[] = {
        {"", 0},
        {"a", 1},
        {" ", 1},
        {"\xff\xfe", 2},  // invalid UTF-8: a token a byte
        {"\xe9\xbe\x98", 3},
        {"the", 3},  // one consonant pair: ceil(5/4) = 2, raised by a quarter
    };
    for (const Case& c : cases) EXPECT_EQ(estimate_text_tokens(c.text), c.tokens) << c.text;
}

// Builds the smallest body with a message list. The chat and messages routes both read `messages`,
// so the tests below use this for either one.
json chat_with(const json& messages) {
    return {{"model", "m"}, {"messages", messages}};
}

TEST(EstimateInput, CountsEveryBilledPartOfEachRoute) {
    const std::string prose = table().at(0).at("text");
    // Limits are written relative to the estimate of the same prose, so this test checks which
    // parts of a body are counted, while the tests on single texts check how well each text is
    // counted.
    const std::int64_t prose_tokens = estimate_text_tokens(prose);
    // 40,000 base64 characters decode to 40,000 / 4 * 3 = 30,000 bytes. The narrow upper limits
    // below leave no room for this payload to be counted by its length as if it were prose.
    const std::string base64(40000, 'A');
    // Both limits are inclusive. The lower one catches a billed part that was skipped; the upper
    // one catches a part counted twice or a field that should not be counted as text.
    struct Case {
        const char* what;
        const char* route;
        json body;
        std::int64_t at_least;
        std::int64_t at_most;
    };
    // The prose sits in the description, so skipping tool definitions costs a whole prose_tokens
    // and breaks the lower limit of the cases that use this tool.
    const json tool = {
        {"type", "function"},
        {"function",
         {{"name", "read_file"}, {"description", prose}, {"parameters", {{"type", "object"}}}}}};
    // Where the prose appears in two places the lower limit is twice prose_tokens. The token-id
    // case wants 3 + 2 = 5 for its two arrays, plus up to 16 for framing. The last two cases have
    // equal limits: an unknown route and a body that is an array must give exactly the request
    // overhead, without throwing.
    const Case cases[] = {
        {"chat message text", "chat", chat_with({{{"role", "user"}, {"content", prose}}}),
         prose_tokens + MESSAGE_OVERHEAD_TOKENS, prose_tokens + 64},
        {"chat text parts and an image", "chat",
         chat_with({{{"role", "user"},
                     {"content",
                      {{{"type", "text"}, {"text", prose}},
                       {{"type", "image_url"},
                        {"image_url", {{"url", "data:image/png;base64," + base64}}}}}}}}),
         prose_tokens + IMAGE_TOKENS, prose_tokens + IMAGE_TOKENS + 64},
        {"chat tool call arguments and tools",
         "chat",
         {{"messages",
           {{{"role", "assistant"},
             {"tool_calls", {{{"function", {{"name", "f"}, {"arguments", prose}}}}}}}}},
          {"tools", {tool}}},
         2 * prose_tokens + MESSAGE_OVERHEAD_TOKENS + TOOL_OVERHEAD_TOKENS,
         2 * prose_tokens + 128},
        {"responses instructions and string input",
         "responses",
         {{"instructions", prose}, {"input", prose}},
         2 * prose_tokens + MESSAGE_OVERHEAD_TOKENS,
         2 * prose_tokens + 48},
        {"responses inline file counts its decoded size",
         "responses",
         {{"input",
           {{{"role", "user"},
             {"content",
              {{{"type", "input_file"},
                {"file_data", "data:application/pdf;base64," + base64}}}}}}}},
         std::max<std::int64_t>(FILE_TOKENS, 30000),
         FILE_TOKENS + 5000 + 64},
        {"messages system, tools and the tools prompt",
         "messages",
         {{"system", prose}, {"messages", json::array()}, {"tools", {tool}}},
         2 * prose_tokens + ANTHROPIC_TOOLS_PROMPT_TOKENS,
         2 * prose_tokens + 700},
        {"messages text document is read as text", "messages",
         chat_with({{{"role", "user"},
                     {"content",
                      {{{"type", "document"}, {"source", {{"type", "text"}, {"data", prose}}}}}}}}),
         prose_tokens, prose_tokens + 64},
        {"messages thinking signature is not text", "messages",
         chat_with(
             {{{"role", "assistant"},
               {"content", {{{"type", "thinking"}, {"thinking", "ok"}, {"signature", base64}}}}}}),
         1, 64},
        {"embeddings of token ids count one each",
         "embeddings",
         {{"input", json::array({json::array({1, 2, 3}), json::array({4, 5})})}},
         5,
         5 + 16},
        {"embeddings of texts",
         "embeddings",
         {{"input", {prose, prose}}},
         2 * prose_tokens,
         2 * prose_tokens + 16},
        {"an unknown route counts the framing",
         "models",
         {{"input", prose}},
         REQUEST_OVERHEAD_TOKENS,
         REQUEST_OVERHEAD_TOKENS},
        {"a body that is no object", "chat", json::array({prose}), REQUEST_OVERHEAD_TOKENS,
         REQUEST_OVERHEAD_TOKENS},
    };
    for (const Case& c : cases) {
        // The route decides which fields are read: the same `input` text counts in full for
        // "responses" and not at all for "models".
        const std::int64_t estimate = estimate_input_tokens(c.route, c.body);
        EXPECT_GE(estimate, c.at_least) << c.what;
        EXPECT_LE(estimate, c.at_most) << c.what;
    }
}

TEST(EstimateInput, AConversationOfEveryKindOfTextIsNeverBelowItsRealTokens) {
    json messages = json::array();
    std::int64_t real = 0;
    for (const json& row : table()) {
        messages.push_back({{"role", "user"}, {"content", row.at("text")}});
        // Adds each row's largest count, whichever tokenizer it came from, so the sum is at least
        // what any single tokenizer gives for these texts one by one.
        real += most_counted(row);
    }
    for (const char* route : {"chat", "messages"}) {
        EXPECT_GE(estimate_input_tokens(route, chat_with(messages)), real) << route;
    }
    // Embeddings take bare strings, so the same texts are listed again without roles. The
    // responses route accepts the message objects under `input`.
    json input = json::array();
    for (const json& row : table()) input.push_back(row.at("text"));
    EXPECT_GE(estimate_input_tokens("embeddings", {{"input", input}}), real);
    EXPECT_GE(estimate_input_tokens("responses", {{"input", messages}}), real);
}

TEST(EstimateInput, DeeplyNestedBodyIsWalkedWithoutRecursion) {
    json body = {{"messages", json::array()}};
    // `at` points at the innermost array. Each array receives one element before the pointer moves
    // into it, so no later push_back reallocates storage that the pointer depends on.
    json* at = &body["messages"];
    // At 20,000 levels, a walk that used a stack frame or more per level could exhaust the call
    // stack and end the whole test program.
    for (int depth = 0; depth < 20000; ++depth) {
        at->push_back(json::array());
        at = &at->back();
    }
    at->push_back("end");
    EXPECT_GE(estimate_input_tokens("chat", body), REQUEST_OVERHEAD_TOKENS + 1);
}

TEST(TextTally, PiecesNeverCountBelowTheJoinedText) {
    // Every row cut into stream-sized pieces at every offset pattern: a word or a UTF-8
    // sequence split across pieces must not lower the count.
    for (const json& row : table()) {
        const std::string& text = row.at("text").get_ref<const std::string&>();
        // Steps 1 and 2 cut inside a three-byte UTF-8 sequence, step 2 into 2 + 1 bytes, while
        // larger steps mostly cut inside words. Offsets move by a fixed step, so the cuts fall at
        // different points of each row.
        for (std::size_t step : {1u, 2u, 3u, 4u, 7u, 16u}) {
            TextTally tally;
            // substr shortens the last piece when the text is not a multiple of the step, so the
            // pieces joined together are exactly the text.
            for (std::size_t at = 0; at < text.size(); at += step) tally.add(text.substr(at, step));
            EXPECT_GE(tally.tokens(), estimate_text_tokens(text)) << row.at("name") << " " << step;
            EXPECT_GE(tally.tokens(), most_counted(row)) << row.at("name") << " " << step;
            // Bytes, unlike tokens, must match exactly however the text was cut.
            EXPECT_EQ(tally.bytes(), static_cast<std::int64_t>(text.size()));
        }
    }
    // A run of letters that the rounding of each half loses one token on.
    TextTally halves;
    // Joining the halves puts two b's side by side, a pair that neither half contains on its own.
    halves.add("abab");
    halves.add("baba");
    EXPECT_GE(halves.tokens(), estimate_text_tokens("ababbaba"));
}

// The counterpart of the estimate: a count that no tokenizer in the table goes below. Here the
// pieces must give the same number as the whole text, not merely one that is no lower.
TEST(CertainTokens, NeverAboveARealTokenizerAndTheSameInPieces) {
    for (const json& row : table()) {
        const std::string& text = row.at("text").get_ref<const std::string&>();
        const std::int64_t floor = certain_text_tokens(text);
        for (const auto& [tokenizer, count] : row.at("counts").items()) {
            EXPECT_LE(floor, count.get<std::int64_t>()) << row.at("name") << " under " << tokenizer;
        }
        // A function that returned 0 for everything would pass the comparison above; this rules it
        // out.
        EXPECT_GT(floor, 0) << row.at("name");
        for (std::size_t step : {1u, 5u, 64u}) {
            TextTally tally;
            for (std::size_t at = 0; at < text.size(); at += step) tally.add(text.substr(at, step));
            EXPECT_EQ(tally.certain_tokens(), floor) << row.at("name") << " " << step;
        }
    }
    struct Case {
        std::string text;
        std::int64_t tokens;
    };
    // Whitespace alone counts 0 here, although the estimate gives a single space 1. The long run
    // of equals signs counts just 2 for 130 bytes, so this floor may not charge punctuation by the
    // byte.
    const Case cases[] = {
        {"", 0},        {"   \n\t", 0}, {"x.append(y)", 4},         {"it's", 2},
        {"1234567", 3}, {"a,b", 2},     {std::string(130, '='), 2},
    };
    for (const Case& c : cases) EXPECT_EQ(certain_text_tokens(c.text), c.tokens) << c.text;
}

TEST(TallyAnswerText, CountsGeneratedTextOnly) {
    const std::string prose = table().at(0).at("text");
    const std::int64_t prose_tokens = estimate_text_tokens(prose);
    struct Case {
        const char* what;
        json answer;
        std::int64_t at_least, at_most;
    };
    // Extra copies of the prose sit where they must not count: the usage note, the encrypted
    // reasoning and the thinking signature. Counting one would add about prose_tokens and break
    // the upper limit. In the third case the tool's name and input together must add between 5 and
    // 20.
    const Case cases[] = {
        {"chat message and tool call",
         {{"choices",
           {{{"message",
              {{"role", "assistant"},
               {"content", prose},
               {"tool_calls",
                {{{"id", "call_abc"}, {"function", {{"name", "f"}, {"arguments", prose}}}}}}}},
             {"finish_reason", "stop"}}}},
          {"usage", {{"note", prose}}}},
         2 * prose_tokens,
         2 * prose_tokens + 4},
        {"responses output with reasoning summary",
         {{"output",
           {{{"type", "reasoning"},
             {"encrypted_content", prose},
             {"summary", {{{"type", "summary_text"}, {"text", prose}}}}},
            {{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", prose}}}}}}}},
         // Two texts: the quarter is added to their sum, so rounding may give one less.
         2 * prose_tokens - 1,
         2 * prose_tokens},
        {"messages content with thinking and tool input",
         {{"content",
           {{{"type", "thinking"}, {"thinking", prose}, {"signature", prose}},
            {{"type", "tool_use"}, {"name", "run"}, {"input", {{"command", "ls -la"}}}}}}},
         prose_tokens + 5,
         prose_tokens + 20},
        {"nothing generated", {{"choices", json::array()}}, 0, 0},
    };
    for (const Case& c : cases) {
        // A tally accumulates across calls, so each case needs its own; a shared one would carry
        // earlier answers into the next limits.
        TextTally tally;
        tally_answer_text(c.answer, tally);
        EXPECT_GE(tally.tokens(), c.at_least) << c.what;
        EXPECT_LE(tally.tokens(), c.at_most) << c.what;
    }
}

}  // namespace
