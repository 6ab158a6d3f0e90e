// Token estimates for calls whose usage is not known: the most a request's input may count
// before the provider has said, and the tokens of text already relayed when usage never arrives.
//
// The estimate is pessimistic by design: for English, source code, JSON, CJK text, emoji and
// random noise (base64, hex, identifiers) it is never below what the published tokenizers of
// current models count (tests/core/tokenizer_counts.json holds those counts; the test checks every
// row). It is an estimate, not a count: it errs towards charging or holding a little more.
//
// The rule, per run of text (the runs byte-level BPE pre-tokenizers split text into):
// - Every byte of a non-ASCII character counts one token. Byte-level BPE spells each token with at
//   least one byte, so UTF-8 bytes are a hard upper bound for any text; for CJK, emoji and other
//   non-Latin scripts nothing tighter is safe without a vocabulary: rare CJK characters take 2.6
//   tokens per 3-byte character in cl100k, a skin-toned ZWJ emoji 10 tokens for 15 bytes, and
//   vocabularies with byte fallback spell uncovered characters byte by byte.
// - A run of L ASCII letters counts ceil((L + 2·cc + 2·up) / 4), where cc is the number of
//   adjacent consonant pairs and up the number of lower-to-upper case changes. Words of natural
//   text (about 4.6 bytes a token) alternate vowels and consonants and come out near L / 3;
//   random letters have long consonant clusters and case changes, which BPE splits into pieces
//   of one or two letters (1.3 to 1.7 bytes a token for base64, hex and random letters), and the
//   two terms price those pieces.
// - A run of N digits counts ceil(N / 2) (OpenAI's encodings split digits in threes, others in
//   twos or ones for random digits).
// - A single space before a letter or digit joins that word (" the" is one token); other runs of
//   spaces count one token per four spaces; every other ASCII character (punctuation, tab, line
//   break) counts one.
// The sum is then raised by a quarter, for tokenizers that are not published (the table's margin
// on noise is a few per cent without it), and never exceeds the UTF-8 byte count.
//
// Thread rules: pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.hpp"

namespace tollvane::core {

/// Tokens assumed per image part (a picture given by URL, file id or inline data). The largest
/// published per-image counts of current models: up to about 1,600 tokens (Anthropic, large
/// images scaled to 1.15 megapixels; some newer models about 4,800 for high resolution) and up to
/// 1,536 patches times a model factor of at most 2.46 (OpenAI's patch-priced models).
inline constexpr std::int64_t IMAGE_TOKENS = 5000;
/// Tokens assumed per file, document or audio part whose content the request does not carry as
/// text (a file id, a URL). One inline in base64 counts the larger of this and its decoded size in
/// bytes, a byte a token (a PDF page is read as text plus a page image, a few thousand tokens).
inline constexpr std::int64_t FILE_TOKENS = 25000;
/// Framing each message or input item adds (role markers, separators): OpenAI documents 3 to 4
/// per chat message; the text of role names and member names is counted on top.
inline constexpr std::int64_t MESSAGE_OVERHEAD_TOKENS = 8;
/// Framing each tool definition adds around its JSON text (the provider rewrites definitions into
/// its own prompt form).
inline constexpr std::int64_t TOOL_OVERHEAD_TOKENS = 16;
/// Framing of a whole request (the answer's priming, start and end markers).
inline constexpr std::int64_t REQUEST_OVERHEAD_TOKENS = 16;
/// The system prompt Anthropic adds when a messages request carries tools (documented at 264 to
/// 530 tokens depending on the model and `tool_choice`).
inline constexpr std::int64_t ANTHROPIC_TOOLS_PROMPT_TOKENS = 600;

/// A pessimistic token count of `utf8` (the rule above). 0 for empty text; at least 1 for any
/// other; never more than `utf8.size()`. Invalid UTF-8 counts a token per byte.
std::int64_t estimate_text_tokens(std::string_view utf8);

/// The estimate of a text that arrives in pieces (the deltas of a stream), kept as it grows:
/// tokens() is never below estimate_text_tokens() of all the pieces added, joined, and costs
/// nothing to read. A plain value; one per call.
class TextTally {
  public:
    /// Adds the next piece of text. Pieces of one text may split a word or a UTF-8 sequence.
    void add(std::string_view piece);
    /// The text added so far ends here: the next piece starts a separate text (another field).
    void separate() { in_letters_ = false; }
    std::int64_t tokens() const;
    /// UTF-8 bytes added so far.
    std::int64_t bytes() const { return bytes_; }
    /// The fewest tokens the text added so far can be: never above what the published tokenizers
    /// count (see certain_text_tokens()). Said of an answer, its provider produced at least this.
    std::int64_t certain_tokens() const;

  private:
    enum class Run { none, space, letters, digits, marks };
    void close_run();
    static int floor_kind(Run run);

    std::int64_t raw_ = 0;
    std::int64_t bytes_ = 0;
    /// The last piece ended inside a run of letters.
    bool in_letters_ = false;
    // The lower bound, kept byte by byte: the runs closed so far, and the open run.
    std::int64_t certain_ = 0;
    Run run_ = Run::none;
    std::int64_t run_bytes_ = 0;
};

/// The fewest tokens `utf8` can be. Tokenizers split text into pieces before they merge bytes
/// into tokens, and no token crosses a piece: runs of letters (with one mark before them, as in
/// ".get" or "'s"), runs of up to three digits, runs of other marks, and white space, which may
/// join the piece after it. So the text has at least one token per piece, and a piece at least
/// one per MAX_WORD_TOKEN_BYTES bytes of letters or MAX_MARK_TOKEN_BYTES bytes of marks. Every
/// byte of a non-ASCII character counts as a letter (emoji too): joining runs only lowers the
/// count, so the bound stays a bound.
std::int64_t certain_text_tokens(std::string_view utf8);

/// The longest tokens counted on in certain_text_tokens(), above the longest of the published
/// vocabularies: 36 bytes of ASCII letters and 60 of non-ASCII letters (a Thai phrase), and 114
/// bytes of marks (a comment rule of dashes).
inline constexpr std::int64_t MAX_WORD_TOKEN_BYTES = 64;
inline constexpr std::int64_t MAX_MARK_TOKEN_BYTES = 128;

/// Adds to `tally` the text a provider's answer member holds: every text under the members that
/// carry generated text (text, content, arguments, thinking, refusal, reasoning, reasoning_content,
/// partial_json, delta, name, summary texts) at any depth, and a tool call's input object in its
/// JSON form. Signatures, ids, types and usage are not text of the answer.
void tally_answer_text(const tollvane::json& answer_part, TextTally& tally);

/// A pessimistic count of the input tokens a request body of `route` will be billed for:
/// "chat" (messages, tools, functions, response_format's schema), "responses" (instructions,
/// input, tools, text format), "messages" (system, messages, tools, plus the tools prompt when
/// tools are given) and "embeddings" (input: texts, or token ids counted one each). Counts the text
/// of every string in those members (member names included, since providers render them), a
/// token per number or boolean, images and files at the figures above, and the framing overheads.
/// Signatures of earlier reasoning blocks are not counted (they are not read as tokens).
/// Any other route, or a body that is no object, counts only the request framing.
/// Input a request only refers to (a stored previous response, a prompt template, an uploaded
/// file's text) cannot be seen and is counted at the figures above at most.
std::int64_t estimate_input_tokens(std::string_view route, const tollvane::json& body);

}  // namespace tollvane::core
