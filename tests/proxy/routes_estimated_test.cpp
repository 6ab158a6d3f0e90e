// Calls whose usage never arrives, against the real server and the loopback stand-in: a tool that
// closes a stream once it has the answer (after the finish reason, after the text is done, in the
// middle of a messages stream), and a plain answer without usage. Each is charged an estimate
// that is never below the real tokens of what was asked and relayed, and a tool that goes away
// never keeps the provider's stream open.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "routes_support.hpp"
#include "store/storage.hpp"

namespace tollvane::routes_test {
namespace {

using test::FakeProvider;
using test::Reply;
using test::usage_of;

/// A row of the tokenizer table: a text and the most any published tokenizer counts for it.
struct Sample {
    std::string text;
    std::int64_t real_tokens = 0;
};

Sample sample(const std::string& name) {
    static const json rows = [] {
        std::ifstream in(TOLLVANE_TOKENIZER_TABLE, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str()).at("rows");
    }();
    for (const json& row : rows) {
        if (row.at("name") != name) continue;
        Sample s{row.at("text"), 0};
        for (const auto& [tokenizer, count] : row.at("counts").items()) {
            s.real_tokens = std::max(s.real_tokens, count.get<std::int64_t>());
        }
        return s;
    }
    throw std::runtime_error("no tokenizer row " + name);
}

/// `text` in stream-sized pieces of about `size` bytes, never splitting a UTF-8 character.
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.size(), at + size);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

class EstimatedCharge : public RouteTest {
  protected:
    /// The agent's one log entry, waited for (a tool that hung up does not wait for the charge).
    json only_entry(const std::string& id) {
        json logs;
        for (int i = 0; i < 500 && logs.empty(); ++i) {
            logs = logs_of(id);
            if (logs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(logs.size(), 1u);
        return logs.empty() ? json::object() : logs[0];
    }
};

TEST_F(EstimatedCharge, AToolThatClosesBeforeTheUsageIsChargedAndLetsTheProviderGo) {
    const Sample asked = sample("python source");
    const json request_messages = {{{"role", "user"}, {"content", asked.text}}};
    struct Case {
        const char* what;
        const char* provider;
        std::string target;
        Headers headers;
        json body;
        Reply stream;
        std::string hang_up_after;
        Sample relayed;
        /// The input the provider itself reported before the tool left, if it did.
        std::optional<std::int64_t> reported_input;
    };
    const Sample prose = sample("english prose");
    const Sample japanese = sample("japanese");
    const Sample code = sample("go source");

    // Chat: the finish reason arrives, the usage chunk is still to come.
    Reply chat =
        FakeProvider::chat_stream(usage_of(900, 400), true, "gpt-4o", pieces_of(prose.text, 12));
    chat.hold_after_chunks = chat.chunks.size() - 2;
    // Responses: the text is done; the completing event with the usage is still to come.
    const std::vector<std::string> japanese_pieces = pieces_of(japanese.text, 9);
    Reply responses = FakeProvider::responses_stream(usage_of(900, 400), "gpt-4o", japanese_pieces);
    responses.hold_after_chunks = 4 + japanese_pieces.size() + 1;
    // Messages: the text has come, the message delta with the final output count has not.
    const std::vector<std::string> code_pieces = pieces_of(code.text, 20);
    Reply messages = FakeProvider::messages_stream(usage_of(25, 80, 100),
                                                   "claude-sonnet-4-20250514", code_pieces);
    messages.hold_after_chunks = 3 + code_pieces.size();

    std::vector<Case> cases;
    cases.push_back({"chat after the finish reason",
                     "openai",
                     "/v1/chat/completions",
                     {{"Authorization", "Bearer " + LOCAL_KEY}},
                     {{"model", "gpt-4o"}, {"stream", true}, {"messages", request_messages}},
                     chat,
                     "\"finish_reason\":\"stop\"",
                     prose,
                     std::nullopt});
    cases.push_back({"responses after output_text.done",
                     "openai",
                     "/v1/responses",
                     {{"x-api-key", LOCAL_KEY}},
                     {{"model", "gpt-4o"}, {"stream", true}, {"input", request_messages}},
                     responses,
                     "response.output_text.done",
                     japanese,
                     std::nullopt});
    cases.push_back({"messages in the middle",
                     "anthropic",
                     "/v1/messages",
                     {{"x-api-key", LOCAL_KEY}},
                     {{"model", "claude-sonnet-4-20250514"},
                      {"stream", true},
                      {"max_tokens", 1024},
                      {"messages", request_messages}},
                     messages,
                     code_pieces.back().substr(0, 4),
                     code,
                     25});
    for (const Case& c : cases) {
        provider_.close_gate();
        provider_.clear_requests();
        const std::string id = make_agent(c.provider);
        provider_.script(c.target, c.stream);
        const std::string seen = call_and_hang_up(port(), "/proxy/" + id + c.target, c.headers,
                                                  c.body.dump(), c.hang_up_after);
        ASSERT_NE(seen.find(c.hang_up_after), std::string::npos) << c.what;

        // The provider is still holding the rest of its stream: the proxy must have closed the
        // connection rather than read on to the end.
        EXPECT_TRUE(provider_.wait_for_peer_closed(1, std::chrono::seconds(5))) << c.what;
        const json entry = only_entry(id);
        provider_.release();

        EXPECT_EQ(entry["status"], "success") << c.what;
        EXPECT_EQ(entry["pricing"], "estimated") << c.what;
        EXPECT_GT(entry["cost"].get<double>(), 0.0) << c.what;
        EXPECT_GT(store::get_agent(id)->at("spent_usd").get<double>(), 0.0) << c.what;
        if (c.reported_input) {
            EXPECT_EQ(entry["input_tokens"], *c.reported_input) << c.what;
            EXPECT_EQ(entry["cache_read_tokens"], 100) << c.what;
        } else {
            EXPECT_GE(entry["input_tokens"].get<std::int64_t>(), asked.real_tokens) << c.what;
        }
        EXPECT_GE(entry["output_tokens"].get<std::int64_t>(), c.relayed.real_tokens) << c.what;
    }
}

TEST_F(EstimatedCharge, APlainAnswerWithoutUsageIsChargedForItsText) {
    const Sample asked = sample("english legal");
    const Sample answered = sample("c++ source");
    const json request_messages = {{{"role", "user"}, {"content", asked.text}}};
    struct Case {
        const char* what;
        const char* provider;
        std::string target;
        json body;
        json answer;
    };
    const Case cases[] = {
        {"chat",
         "openai",
         "/v1/chat/completions",
         {{"model", "gpt-4o"}, {"messages", request_messages}},
         {{"choices",
           {{{"index", 0},
             {"message", {{"role", "assistant"}, {"content", answered.text}}},
             {"finish_reason", "stop"}}}}}},
        {"responses",
         "openai",
         "/v1/responses",
         {{"model", "gpt-4o"}, {"input", request_messages}},
         {{"status", "completed"},
          {"output",
           {{{"type", "message"},
             {"content", {{{"type", "output_text"}, {"text", answered.text}}}}}}}}},
        {"messages",
         "anthropic",
         "/v1/messages",
         {{"model", "claude-sonnet-4-20250514"},
          {"max_tokens", 1024},
          {"messages", request_messages}},
         {{"type", "message"},
          {"content", {{{"type", "text"}, {"text", answered.text}}}},
          {"stop_reason", "end_turn"}}},
    };
    for (const Case& c : cases) {
        const std::string id = make_agent(c.provider);
        provider_.script(c.target, FakeProvider::json_reply(200, c.answer));
        HttpReply r = call("POST", "/proxy/" + id + c.target, c.body,
                           {{"x-api-key", LOCAL_KEY}, {"Authorization", "Bearer " + LOCAL_KEY}});
        ASSERT_EQ(r.status, 200u) << c.what;
        EXPECT_EQ(r.json_body(), c.answer) << c.what;  // relayed as it came
        const json entry = only_entry(id);
        EXPECT_EQ(entry["pricing"], "estimated") << c.what;
        EXPECT_GT(entry["cost"].get<double>(), 0.0) << c.what;
        EXPECT_GE(entry["input_tokens"].get<std::int64_t>(), asked.real_tokens) << c.what;
        EXPECT_GE(entry["output_tokens"].get<std::int64_t>(), answered.real_tokens) << c.what;
    }
}

}  // namespace
}  // namespace tollvane::routes_test
