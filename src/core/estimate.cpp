#include "core/estimate.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tollvane::core {

namespace {

bool is_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_vowel(unsigned char c) {
    switch (c | 0x20) {
        case 'a':
        case 'e':
        case 'i':
        case 'o':
        case 'u':
            return true;
        default:
            return false;
    }
}

std::int64_t ceil_div(std::int64_t n, std::int64_t d) {
    return (n + d - 1) / d;
}

// The tokens of one run of ASCII letters: see the rule in the header.
std::int64_t letter_run_tokens(std::string_view run) {
    std::int64_t consonant_pairs = 0;
    std::int64_t case_rises = 0;
    for (std::size_t k = 1; k < run.size(); ++k) {
        const auto prev = static_cast<unsigned char>(run[k - 1]);
        const auto cur = static_cast<unsigned char>(run[k]);
        if (!is_vowel(prev) && !is_vowel(cur)) ++consonant_pairs;
        if (is_upper(cur) && !is_upper(prev)) ++case_rises;
    }
    const auto length = static_cast<std::int64_t>(run.size());
    return ceil_div(length + 2 * consonant_pairs + 2 * case_rises, 4);
}

// The decoded size of inline base64 data (a data: URL or bare base64 text).
std::int64_t decoded_size(std::string_view data) {
    if (data.starts_with("data:")) {
        const auto comma = data.find(',');
        data = comma == std::string_view::npos ? std::string_view{} : data.substr(comma + 1);
    }
    return static_cast<std::int64_t>(data.size()) * 3 / 4;
}

const json* string_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

std::string type_of(const json& object) {
    const json* type = string_member(object, "type");
    return type ? type->get<std::string>() : std::string{};
}

// The figure of a file, document or audio part, or nothing when `part` is none. Parts that carry
// their content as text (an Anthropic text document) are walked like any other object instead.
std::optional<std::int64_t> attachment_tokens(const json& part) {
    const std::string type = type_of(part);
    if (type == "image_url" || type == "image" || type == "input_image") return IMAGE_TOKENS;
    if (type == "input_audio" || type == "audio") return FILE_TOKENS;
    if (type != "file" && type != "input_file" && type != "document") return std::nullopt;
    const json* holder = &part;
    if (auto source = part.find("source"); source != part.end() && source->is_object()) {
        const std::string kind = type_of(*source);
        if (kind == "text" || kind == "content") return std::nullopt;
        holder = &*source;
    } else if (auto file = part.find("file"); file != part.end() && file->is_object()) {
        holder = &*file;
    }
    for (const char* key : {"data", "file_data"}) {
        if (const json* data = string_member(*holder, key)) {
            return std::max(FILE_TOKENS, decoded_size(data->get_ref<const std::string&>()));
        }
    }
    return FILE_TOKENS;
}

// Every string, member name, number and boolean of `root`, with attachments at their figures.
// Walked with a stack of its own, so a deeply nested body cannot exhaust the thread's stack.
std::int64_t value_tokens(const json& root) {
    std::int64_t total = 0;
    std::vector<const json*> pending{&root};
    while (!pending.empty()) {
        const json& value = *pending.back();
        pending.pop_back();
        switch (value.type()) {
            case json::value_t::string:
                total += estimate_text_tokens(value.get_ref<const std::string&>());
                break;
            case json::value_t::array:
                for (const json& item : value) pending.push_back(&item);
                break;
            case json::value_t::object:
                if (auto figure = attachment_tokens(value)) {
                    total += *figure;
                    break;
                }
                for (auto it = value.begin(); it != value.end(); ++it) {
                    if (it.key() == "signature") continue;
                    total += estimate_text_tokens(it.key());
                    pending.push_back(&it.value());
                }
                break;
            case json::value_t::null:
            case json::value_t::discarded:
                break;
            default:  // numbers and booleans
                total += 1;
                break;
        }
    }
    return total;
}

// A member that is a list of messages, items or tools: each element with its framing. A single
// value (a string input, a system text) is one element.
std::int64_t framed_tokens(const json& body, const char* key, std::int64_t overhead) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return 0;
    if (!it->is_array()) return overhead + value_tokens(*it);
    std::int64_t total = 0;
    for (const json& element : *it) total += overhead + value_tokens(element);
    return total;
}

std::int64_t member_tokens(const json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? 0 : value_tokens(*it);
}

// The sum of the rule's runs, before the raise by a quarter and the bound of the byte count.
std::int64_t raw_tokens(std::string_view utf8) {
    std::int64_t raw = 0;
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80) {
            ++raw;
            ++i;
        } else if (is_letter(c)) {
            std::size_t j = i;
            while (j < n && is_letter(static_cast<unsigned char>(utf8[j]))) ++j;
            raw += letter_run_tokens(utf8.substr(i, j - i));
            i = j;
        } else if (is_digit(c)) {
            std::size_t j = i;
            while (j < n && is_digit(static_cast<unsigned char>(utf8[j]))) ++j;
            raw += ceil_div(static_cast<std::int64_t>(j - i), 2);
            i = j;
        } else if (c == ' ') {
            std::size_t j = i;
            while (j < n && utf8[j] == ' ') ++j;
            const bool joins_word = j - i == 1 && j < n &&
                                    (is_letter(static_cast<unsigned char>(utf8[j])) ||
                                     is_digit(static_cast<unsigned char>(utf8[j])));
            if (!joins_word) raw += ceil_div(static_cast<std::int64_t>(j - i), 4);
            i = j;
        } else {
            ++raw;
            ++i;
        }
    }
    return raw;
}

std::int64_t raised_and_bounded(std::int64_t raw, std::int64_t bytes) {
    return std::min(raw + ceil_div(raw, 4), bytes);
}

bool is_text_member(std::string_view key) {
    static constexpr std::string_view KEYS[] = {
        "text",    "content",           "arguments",    "thinking", "refusal", "reasoning",
        "summary", "reasoning_content", "partial_json", "delta",    "name",    "input"};
    return std::find(std::begin(KEYS), std::end(KEYS), key) != std::end(KEYS);
}

}  // namespace

std::int64_t estimate_text_tokens(std::string_view utf8) {
    return raised_and_bounded(raw_tokens(utf8), static_cast<std::int64_t>(utf8.size()));
}

void TextTally::add(std::string_view piece) {
    if (piece.empty()) return;
    // A run of letters cut between two pieces is counted as two runs, which can come out one
    // token lower than the whole run (each rounds up, but the pair or case change at the cut is
    // lost); one token per such cut keeps the tally at or above the joined text's estimate.
    if (in_letters_ && is_letter(static_cast<unsigned char>(piece.front()))) ++raw_;
    raw_ += raw_tokens(piece);
    bytes_ += static_cast<std::int64_t>(piece.size());
    in_letters_ = is_letter(static_cast<unsigned char>(piece.back()));
    for (const char ch : piece) {
        const auto c = static_cast<unsigned char>(ch);
        Run kind = Run::marks;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            kind = Run::space;
        } else if (c >= 0x80 || is_letter(c)) {
            kind = Run::letters;
        } else if (is_digit(c)) {
            kind = Run::digits;
        }
        if (kind == run_) {
            ++run_bytes_;
            continue;
        }
        if (kind == Run::letters && run_ == Run::marks) {
            // The last mark may begin the letters' piece (".get", "'s", "(self").
            --run_bytes_;
            close_run();
            run_ = Run::letters;
            run_bytes_ = 2;
            continue;
        }
        close_run();
        run_ = kind;
        run_bytes_ = 1;
    }
}

std::int64_t certain_text_tokens(std::string_view utf8) {
    TextTally tally;
    tally.add(utf8);
    return tally.certain_tokens();
}

std::int64_t TextTally::tokens() const {
    return raised_and_bounded(raw_, bytes_);
}

namespace {

std::int64_t run_floor(std::int64_t bytes, int kind) {
    if (bytes <= 0) return 0;
    switch (kind) {
        case 0:  // digits: at most three a token
            return ceil_div(bytes, 3);
        case 1:
            return ceil_div(bytes, MAX_WORD_TOKEN_BYTES);
        default:
            return ceil_div(bytes, MAX_MARK_TOKEN_BYTES);
    }
}

}  // namespace

int TextTally::floor_kind(Run run) {
    return run == Run::digits ? 0 : run == Run::letters ? 1 : 2;
}

void TextTally::close_run() {
    if (run_ != Run::space) certain_ += run_floor(run_bytes_, floor_kind(run_));
    run_ = Run::none;
    run_bytes_ = 0;
}

std::int64_t TextTally::certain_tokens() const {
    if (run_ == Run::space) return certain_;
    return certain_ + run_floor(run_bytes_, floor_kind(run_));
}

void tally_answer_text(const tollvane::json& answer_part, TextTally& tally) {
    std::vector<const json*> pending{&answer_part};
    while (!pending.empty()) {
        const json& value = *pending.back();
        pending.pop_back();
        if (value.is_array()) {
            for (const json& item : value) pending.push_back(&item);
            continue;
        }
        if (!value.is_object()) continue;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const json& member = it.value();
            if (!is_text_member(it.key())) {
                if (member.is_structured() && it.key() != "usage") pending.push_back(&member);
                continue;
            }
            if (member.is_string()) {
                tally.add(member.get_ref<const std::string&>());
                tally.separate();
            } else if (it.key() == "input" && member.is_object()) {
                // A tool call's arguments, generated as JSON.
                tally.add(member.dump(-1, ' ', false, json::error_handler_t::replace));
                tally.separate();
            } else if (member.is_structured()) {
                pending.push_back(&member);
            }
        }
    }
}

std::int64_t estimate_input_tokens(std::string_view route, const tollvane::json& body) {
    std::int64_t total = REQUEST_OVERHEAD_TOKENS;
    if (!body.is_object()) return total;
    if (route == "chat") {
        total += framed_tokens(body, "messages", MESSAGE_OVERHEAD_TOKENS);
        total += framed_tokens(body, "tools", TOOL_OVERHEAD_TOKENS);
        total += framed_tokens(body, "functions", TOOL_OVERHEAD_TOKENS);
        total += member_tokens(body, "response_format");
        total += member_tokens(body, "tool_choice");
    } else if (route == "responses") {
        total += member_tokens(body, "instructions");
        total += framed_tokens(body, "input", MESSAGE_OVERHEAD_TOKENS);
        total += framed_tokens(body, "tools", TOOL_OVERHEAD_TOKENS);
        total += member_tokens(body, "text");
        total += member_tokens(body, "tool_choice");
    } else if (route == "messages") {
        total += framed_tokens(body, "system", MESSAGE_OVERHEAD_TOKENS);
        total += framed_tokens(body, "messages", MESSAGE_OVERHEAD_TOKENS);
        const std::int64_t tools = framed_tokens(body, "tools", TOOL_OVERHEAD_TOKENS);
        if (tools > 0) total += tools + ANTHROPIC_TOOLS_PROMPT_TOKENS;
        total += member_tokens(body, "tool_choice");
    } else if (route == "embeddings") {
        total += member_tokens(body, "input");
    }
    return total;
}

}  // namespace tollvane::core
