/*
 * Serves HTTP/1.1 on the loopback address and answers as a language model provider would, with
 * replies a test can script, delay, hold or cut short. accept_loop starts one serve_connection
 * coroutine per connection, which reads a request, records it, gets a Reply from pick_reply and
 * writes it with send_reply. Scripted replies come first; otherwise default_reply builds one from
 * the request's path and body. Server threads and test threads share one State: its mutex guards
 * scripts, defaults, records and the gate, and its condition variable wakes the wait_for_ methods.
 * The static builders near the end make the bodies and event streams for both kinds of reply.
 */
#include "fake_provider.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

namespace tollvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// With as_tuple a co_await returns the error code in a tuple and does not throw, so a peer that
// disconnects is an ordinary result that each caller checks.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// serve_connection sends paths that begin with this to State::control, before recording or script
// lookup.
constexpr std::string_view kControlPrefix = "/_stand_in/";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Used for header names, which HTTP compares without regard to case. The size test must come
// first, since std::equal reads as many characters of b as a has; the casts are there because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Replaces bare "\n" only, which is what the builders write: "data: x\n\n" becomes "data:
// x\r\n\r\n" with crlf and "data: x\r\r" with cr. It runs when a chunk is sent, so stored replies
// keep their "\n".
std::string apply_line_end(const std::string& text, LineEnd end) {
    if (end == LineEnd::lf) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') {
            out += end == LineEnd::crlf ? "\r\n" : "\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Gives exactly `size` characters by repeating the 72-character sentence and trimming its last
// copy: 100 is one whole sentence and the first 28 characters of the next. Size 0 gives an empty
// text.
std::string filler_text(std::size_t size) {
    static constexpr std::string_view kWords =
        "The quick brown fox jumps over the lazy dog while the stand-in answers. ";
    std::string out;
    out.reserve(size);
    while (out.size() < size) out += kWords.substr(0, std::min(kWords.size(), size - out.size()));
    return out;
}

// Returns exactly `pieces` strings that join up to the whole text, so the number of stream chunks
// does not depend on the text's length. The step is rounded up: 10 characters in 4 pieces are cut
// as 3, 3, 3 and 1, and pieces left over when the text is short are empty.
std::vector<std::string> split_pieces(const std::string& text, std::size_t pieces) {
    std::vector<std::string> out;
    if (pieces == 0) return out;
    const std::size_t step = std::max<std::size_t>(1, (text.size() + pieces - 1) / pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
        // The start is held to the text's size because substr throws beyond it: with 5 characters
        // in 4 pieces the step is 2, and the last piece would start at 6.
        const std::size_t from = std::min(text.size(), i * step);
        out.push_back(text.substr(from, i + 1 == pieces ? std::string::npos : step));
    }
    return out;
}

// Packs three bytes into 24 bits and writes them as four characters of 6 bits each. One byte left
// over gives two characters and "==", two give three characters and "=": "M" becomes "TQ==".
std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The same six values serve for each input and model. As base64 they are 24 bytes of float, so 32
// characters without padding.
std::vector<float> embedding_vector() {
    return {0.0123f, -0.0456f, 0.0789f, 0.25f, -0.5f, 0.125f};
}

// Lets callers use find and contains on a body that is not a JSON object, as if it had no members.
// It returns a reference, so the argument must outlive the result; the empty object is static for
// the same reason.
const json& request_json_or_empty(const json& j) {
    static const json kEmpty = json::object();
    return j.is_object() ? j : kEmpty;
}

// A member of another type counts as absent, where json::value would throw, so a malformed request
// still gets a default answer.
std::string text_member(const json& j, const char* name, const std::string& fallback) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

// Gives the first header of that name; later ones of the same name are found only in `headers`.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

json RecordedRequest::json_body() const {
    return parse_json_or_discarded(body);
}

// Everything the server coroutines and the tests share. The coroutines hold plain references to
// it, so it must outlive the threads; stop() joins them before the provider lets go of it. `ioc`
// is the first member and so is destroyed last, after the acceptor and timers that depend on it.
struct FakeProvider::State {
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    unsigned thread_count = 1;
    std::uint16_t port = 0;
    // Changed with exchange, so that of several calls to start or stop only the one that really
    // changes the state does the work.
    std::atomic<bool> running{false};
    // Atomic because default_reply counts it up without holding mu.
    std::atomic<std::uint64_t> request_ids{0};

    // Guards the members below it. It is never held across a co_await: a suspended coroutine may
    // go on in another thread, and the lock would block the server threads meanwhile.
    mutable std::mutex mu;
    std::condition_variable cv;
    // Replies waiting to be sent, by exact path, with "*" for any path. Each is used once, in the
    // order added.
    std::map<std::string, std::deque<Reply>> scripts;
    DefaultAnswers defaults;
    /// Default answers already built for the current defaults, by request shape.
    std::map<std::string, Reply> default_cache;
    // Goes up with every change of the defaults. default_reply builds without the lock and
    // compares this afterwards, so that an answer made from old defaults does not enter the
    // emptied cache.
    std::uint64_t defaults_generation = 0;
    bool recording = true;
    std::vector<RecordedRequest> records;
    // Once open it stays open: later holds pass straight through until the gate is closed again.
    bool gate_open = false;
    // Connections waiting at the gate right now, not the number that ever waited.
    std::size_t held = 0;
    // One timer per waiting connection, through which open_gate_locked wakes it.
    std::set<std::shared_ptr<asio::steady_timer>> hold_timers;
    // Counts the replies that ended because the peer had gone, seen as a failed write or as a
    // close during a hold. Replies cut or dropped on purpose are not counted.
    std::size_t peer_closed = 0;

    Reply pick_reply(const http::request<http::string_body>& req, std::string_view path);
    Reply control(const http::request<http::string_body>& req, std::string_view path);
    /// REQUIRES: mu held.
    void open_gate_locked();
    Reply default_reply(const http::request<http::string_body>& req, std::string_view path);
    void mark_peer_closed(std::optional<std::size_t> record);
};

namespace {

using Request = http::request<http::string_body>;
using State = FakeProvider::State;

// `chunked` chooses both the framing and the default content type: an event stream, or JSON with a
// length. A Content-Type in the reply's own headers, in any case, suppresses the default one.
std::string head_text(const Reply& reply, bool chunked, std::size_t content_length,
                      bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
    head += std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
    head += "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
        if (iequals(k, "content-type")) has_type = true;
        head += k + ": " + v + "\r\n";
    }
    if (!has_type) {
        head += chunked ? "Content-Type: text/event-stream; charset=utf-8\r\n"
                        : "Content-Type: application/json\r\n";
    }
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    }
    // HTTP/1.1 connections persist unless told otherwise, so only the closing case needs a header.
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// Waits at a hold until the gate opens. Returns false when the peer closed the connection
// meanwhile; bytes the peer sends while waiting are kept in `buffer` for the next request.
asio::awaitable<bool> wait_at_gate(State& st, tcp::socket& sock, beast::flat_buffer& buffer) {
    // Shared with hold_timers. The task posted by open_gate_locked keeps only a weak pointer,
    // since this coroutine may have ended before the task runs.
    auto timer = std::make_shared<asio::steady_timer>(sock.get_executor());
    {
        // Looking at the gate and entering the timer happen under one lock. A release therefore
        // comes either before, and is seen here, or after, and finds the timer in the set; it
        // cannot fall between the two.
        std::lock_guard lock(st.mu);
        if (st.gate_open) co_return true;
        ++st.held;
        st.hold_timers.insert(timer);
    }
    st.cv.notify_all();
    bool peer_alive = true;
    for (;;) {
        {
            // The gate is what decides, not the way the wait ended: the loop comes back here after
            // a cancelled timer as well as after bytes from the peer.
            std::lock_guard lock(st.mu);
            if (st.gate_open) break;
        }
        // The timer never expires by itself; only a cancel ends its wait.
        timer->expires_at(asio::steady_timer::time_point::max());
        // Whichever finishes first ends the wait, and the other operation is cancelled. Index 0 is
        // the timer and index 1 the read, which is there because a closed connection shows only
        // when one reads from it.
        auto result = co_await (timer->async_wait(kAwait) ||
                                sock.async_read_some(buffer.prepare(4096), kAwait));
        if (result.index() == 1) {
            auto [ec, n] = std::get<1>(result);
            // The end of the peer's stream arrives as an error too, so an orderly close counts as
            // much as a reset.
            if (ec) {
                peer_alive = false;
                break;
            }
            buffer.commit(n);
        }
    }
    {
        std::lock_guard lock(st.mu);
        // Both ways out of the loop come through here, so held and hold_timers also stay right
        // when the peer has gone.
        --st.held;
        st.hold_timers.erase(timer);
    }
    st.cv.notify_all();
    co_return peer_alive;
}

// Does not watch the socket: a peer that closes during the delay is noticed at the next write or
// hold. A delay of zero or less returns without suspending.
asio::awaitable<bool> pause(tcp::socket& sock, std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return true;
    asio::steady_timer timer(sock.get_executor());
    timer.expires_after(delay);
    co_await timer.async_wait(kAwait);
    co_return true;
}

// `data` is a reference, so it must live until the write is done. Callers await the call directly,
// which keeps even a temporary such as head_text's result alive until then.
asio::awaitable<bool> write_all(tcp::socket& sock, const std::string& data) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data), kAwait);
    co_return !ec;
}

// Sends one answer. Returns true when the connection may carry another request.
asio::awaitable<bool> send_reply(State& st, tcp::socket& sock, beast::flat_buffer& buffer,
                                 const Request& req, const Reply& reply,
                                 std::optional<std::size_t> record) {
    // The caller closes the socket on false, so the client sees its connection end without a
    // single byte of an answer.
    if (reply.drop_connection) co_return false;
    co_await pause(sock, reply.delay_before_head);
    // The hold comes after the delay and before the head, so the client has nothing of the answer
    // while it is held.
    if (reply.hold_before_head && !co_await wait_at_gate(st, sock, buffer)) {
        st.mark_peer_closed(record);
        co_return false;
    }
    const bool keep_alive = req.keep_alive();
    // A reply without chunks is sent in one write with a Content-Length; its chunk settings and
    // end_delay play no part.
    if (reply.chunks.empty()) {
        std::string out = head_text(reply, false, reply.body.size(), keep_alive);
        // The head still announces the full length, so the client can tell that the body is short:
        // 100 bytes cut after 40 go out as "Content-Length: 100" and 40 bytes. A cut beyond the
        // body's end sends all of it and still closes the connection.
        if (reply.cut_after_bytes) {
            out.append(reply.body, 0, std::min(*reply.cut_after_bytes, reply.body.size()));
            co_await write_all(sock, out);
            co_return false;
        }
        out += reply.body;
        if (!co_await write_all(sock, out)) {
            st.mark_peer_closed(record);
            co_return false;
        }
        co_return keep_alive;
    }

    if (!co_await write_all(sock, head_text(reply, true, 0, keep_alive))) {
        st.mark_peer_closed(record);
        co_return false;
    }
    const std::size_t count = reply.chunks.size();
    // Runs once more than there are chunks, so that a hold or cut can also come after the last
    // one. With 3 chunks, cut_after_chunks = 3 sends all three but not the end marker; a value
    // above 3 has no effect.
    for (std::size_t i = 0; i <= count; ++i) {
        // The hold is looked at before the cut, so a reply with both at the same place waits for
        // the release and then breaks off.
        if (reply.hold_after_chunks && *reply.hold_after_chunks == i &&
            !co_await wait_at_gate(st, sock, buffer)) {
            st.mark_peer_closed(record);
            co_return false;
        }
        if (reply.cut_after_chunks && *reply.cut_after_chunks == i) co_return false;
        if (i == count) break;
        co_await pause(sock, reply.chunk_delay);
        const std::string data = apply_line_end(reply.chunks[i], reply.line_end);
        if (data.empty()) continue;  // an empty chunk would end the body
        char size_line[32];
        // HTTP gives the chunk size in hexadecimal, and it must count the bytes after the line
        // ends were changed: 26 bytes are announced as "1a".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        std::string piece = size_line;
        piece += data;
        piece += "\r\n";
        if (!co_await write_all(sock, piece)) {
            st.mark_peer_closed(record);
            co_return false;
        }
    }
    // Separates the last chunk from the end marker, so that a client can have all the data while
    // the response is still unfinished.
    co_await pause(sock, reply.end_delay);
    if (!co_await write_all(sock, "0\r\n\r\n")) {
        st.mark_peer_closed(record);
        co_return false;
    }
    co_return keep_alive;
}

// Handles the requests of one connection one after another until either side ends it. The
// coroutine takes the socket by value and so owns it; `st` is only a reference.
asio::awaitable<void> serve_connection(State& st, tcp::socket sock) {
    // Without this, Nagle's algorithm could hold back small writes, and chunks would not arrive at
    // the times the reply's delays set.
    sock.set_option(tcp::no_delay(true));
    // Lives across requests, because a read may take in the start of the next request, and
    // wait_at_gate adds to it too.
    beast::flat_buffer buffer;
    for (;;) {
        // A Beast parser reads a single message, so each request gets a new one. The limits are
        // raised far above Beast's defaults to let through large prompts.
        http::request_parser<http::string_body> parser;
        parser.body_limit(512u * 1024 * 1024);
        parser.header_limit(1024 * 1024);
        // The header is read on its own so that "Expect: 100-continue" can be answered before the
        // body; the same parser then goes on with the body. A client that closes between requests
        // ends the loop here.
        auto [hec, hn] = co_await http::async_read_header(sock, buffer, parser, kAwait);
        if (hec) break;
        // Clients such as libcurl wait for a go-ahead before sending a large body.
        if (iequals(parser.get()[http::field::expect], "100-continue") &&
            !co_await write_all(sock, "HTTP/1.1 100 Continue\r\n\r\n")) {
            break;
        }
        auto [ec, n] = co_await http::async_read(sock, buffer, parser, kAwait);
        if (ec) break;
        Request req = parser.release();
        const std::string target(req.target());
        // Without a '?' find gives npos, and substr(0, npos) is the whole target.
        // "/v1/models?limit=2" gives the path "/v1/models" and the query "limit=2".
        const auto qpos = target.find('?');
        const std::string path = target.substr(0, qpos);

        // Control requests leave no record, so a test's request counts hold only the calls made to
        // the provider itself.
        if (path.starts_with(kControlPrefix)) {
            const Reply answer = st.control(req, path);
            if (!co_await send_reply(st, sock, buffer, req, answer, std::nullopt)) break;
            continue;
        }

        // The index of this request's record, by which send_reply can mark it later; empty while
        // recording is off.
        std::optional<std::size_t> record;
        Reply reply;
        {
            std::lock_guard lock(st.mu);
            if (st.recording) {
                RecordedRequest r;
                r.method = std::string(req.method_string());
                r.target = target;
                r.path = path;
                r.query = qpos == std::string::npos ? "" : target.substr(qpos + 1);
                // Fields are kept in order and with repeats, so a test can check exactly what was
                // forwarded.
                for (const auto& field : req) {
                    r.headers.emplace_back(std::string(field.name_string()),
                                           std::string(field.value()));
                }
                r.body = req.body();
                st.records.push_back(std::move(r));
                record = st.records.size() - 1;
            }
        }
        // Sent before the reply is chosen, so wait_for_requests can return while the answer is
        // still delayed or held.
        st.cv.notify_all();
        reply = st.pick_reply(req, path);
        if (!co_await send_reply(st, sock, buffer, req, reply, record)) break;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
}

// Each connection gets a strand of its own, so its handlers never run at the same time although
// several threads run the io_context. The timer cancel in open_gate_locked depends on this.
asio::awaitable<void> accept_loop(State& st) {
    for (;;) {
        auto [ec, sock] = co_await st.acceptor->async_accept(asio::make_strand(st.ioc), kAwait);
        if (ec) {
            // An aborted accept or a closed acceptor ends the loop; after another error, such as a
            // connection lost before it was accepted, it goes on.
            if (ec == asio::error::operation_aborted || !st.acceptor->is_open()) co_return;
            continue;
        }
        // Taken before the call, because the order in which arguments are evaluated is not fixed
        // and the socket may already have been moved from.
        auto ex = sock.get_executor();
        asio::co_spawn(ex, serve_connection(st, std::move(sock)), asio::detached);
    }
}

}  // namespace

void FakeProvider::State::mark_peer_closed(std::optional<std::size_t> record) {
    {
        std::lock_guard lock(mu);
        ++peer_closed;
        // The index is checked again because the records may have been cleared while the reply was
        // being sent. The counter goes up even for a request without a record.
        if (record && *record < records.size()) records[*record].peer_closed_early = true;
    }
    cv.notify_all();
}

// A reply scripted for the exact path wins over one for "*". A used-up queue stays in the map,
// hence the test for empty. The default is built after the lock is released, since default_reply
// takes mu itself.
Reply FakeProvider::State::pick_reply(const Request& req, std::string_view path) {
    {
        std::lock_guard lock(mu);
        for (const std::string& key : {std::string(path), std::string("*")}) {
            auto it = scripts.find(key);
            if (it != scripts.end() && !it->second.empty()) {
                Reply r = std::move(it->second.front());
                it->second.pop_front();
                return r;
            }
        }
    }
    return default_reply(req, path);
}

// Finds the kind of endpoint from the end of the path, so any base path in front works:
// "/v1/chat/completions" and "/x/chat/completions" get the same answer. An unknown path gives a
// 404 with an error body.
Reply FakeProvider::State::default_reply(const Request& req, std::string_view path) {
    enum class Family { chat, responses, embeddings, models, count_tokens, messages };
    Family family;
    if (ends_with(path, "/chat/completions")) {
        family = Family::chat;
    } else if (ends_with(path, "/responses")) {
        family = Family::responses;
    } else if (ends_with(path, "/embeddings")) {
        family = Family::embeddings;
    } else if (ends_with(path, "/models")) {
        family = Family::models;
    } else if (ends_with(path, "/messages/count_tokens")) {
        family = Family::count_tokens;
    } else if (ends_with(path, "/messages")) {
        family = Family::messages;
    } else {
        return json_reply(404, {{"error",
                                 {{"message", "Unknown path " + std::string(path)},
                                  {"type", "invalid_request_error"}}}});
    }

    // What of the request shapes the answer.
    const json parsed = parse_json_or_discarded(req.body());
    const json& body = request_json_or_empty(parsed);
    const bool stream = body.contains("stream") && is_set(body["stream"]);
    bool include_usage = false;
    if (auto so = body.find("stream_options"); so != body.end() && so->is_object()) {
        auto iu = so->find("include_usage");
        include_usage = iu != so->end() && is_set(*iu);
    }
    // A single text, an empty list or no input at all counts as one input; embeddings_json returns
    // one vector for each.
    std::size_t inputs = 1;
    if (auto in = body.find("input"); in != body.end() && in->is_array() && !in->empty()) {
        // A list of token ids is one input; a list of texts or token lists is several.
        if (!(*in)[0].is_number()) inputs = in->size();
    }
    const bool b64 = text_member(body, "encoding_format", "float") == "base64";
    const std::string model = text_member(body, "model", "");
    // As a real provider does, the answer stops at the maximum output the request names.
    std::optional<std::int64_t> max_output;
    // If a request names more than one limit the smallest holds: max_tokens 100 with
    // max_completion_tokens 20 gives 20. Values that are not integers are passed over.
    for (const char* name : {"max_completion_tokens", "max_tokens", "max_output_tokens"}) {
        auto it = body.find(name);
        if (it == body.end() || !it->is_number_integer()) continue;
        const auto n = it->get<std::int64_t>();
        max_output = max_output ? std::min(*max_output, n) : n;
    }
    // Must hold everything from the request that can change the answer, or two different requests
    // would share one. A streamed chat with usage, one input, model "m1" and a limit of 20 gives
    // "0suf1|m1|20".
    const std::string cache_key = std::to_string(static_cast<int>(family)) + (stream ? "s" : "p") +
                                  (include_usage ? "u" : "-") + (b64 ? "b" : "f") +
                                  std::to_string(inputs) + "|" + model + "|" +
                                  (max_output ? std::to_string(*max_output) : "");

    // Building an answer costs more than serving it, so each shape is built once per defaults.
    Reply r;
    // The defaults are copied, together with their generation, under one lock. Building can then
    // run without holding up other connections and still match a single set of defaults.
    DefaultAnswers d;
    bool cached = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu);
        if (auto it = default_cache.find(cache_key); it != default_cache.end()) {
            r = it->second;
            cached = true;
        }
        d = defaults;
        generation = defaults_generation;
    }
    if (!cached) {
        // The answer names the model that was asked for; the fallback serves when the request
        // names none.
        auto m = [&model](const char* fallback) {
            return model.empty() ? std::string(fallback) : model;
        };
        const std::string text = filler_text(d.text_size);
        // Lowers only the reported output count, in the local copy; the text keeps its length of
        // text_size. A default of 50 with a limit of 20 reports 20, and a negative limit reports
        // 0.
        if (max_output && family != Family::embeddings && family != Family::count_tokens &&
            *max_output < d.usage.output) {
            d.usage.output = std::max<std::int64_t>(*max_output, 0);
        }
        switch (family) {
            case Family::chat:
                r = stream ? chat_stream(d.usage, include_usage, m("gpt-4o-mini"),
                                         split_pieces(text, d.stream_chunks))
                           : chat_json(d.usage, m("gpt-4o-mini"), text);
                break;
            case Family::responses:
                r = stream ? responses_stream(d.usage, m("gpt-4o-mini"),
                                              split_pieces(text, d.stream_chunks))
                           : responses_json(d.usage, m("gpt-4o-mini"), text);
                break;
            case Family::embeddings:
                r = embeddings_json(d.usage, m("text-embedding-3-small"), inputs, b64);
                break;
            case Family::models:
                r = models_json();
                break;
            case Family::count_tokens:
                r = count_tokens_json(d.usage.input);
                break;
            case Family::messages:
                r = stream ? messages_stream(d.usage, m("claude-sonnet-4-20250514"),
                                             split_pieces(text, d.stream_chunks))
                           : messages_json(d.usage, m("claude-sonnet-4-20250514"), text);
                break;
        }
        r.chunk_delay = d.chunk_delay;
        if (stream) r.end_delay = d.end_delay;
        r.line_end = d.line_end;
        std::lock_guard lock(mu);
        // If the defaults changed during the build, this request still gets its answer but the
        // answer is not kept. When two threads built the same shape, emplace keeps the first.
        if (generation == defaults_generation) {
            // Model names and limits come from the request, so the number of keys has no natural
            // bound; at 256 entries the cache simply starts afresh.
            if (default_cache.size() >= 256) default_cache.clear();
            default_cache.emplace(cache_key, r);
        }
    }
    // Set after the cache, on this request's own copy, so that cached answers also have distinct
    // ids. Only id headers already there are changed; an answer without one, such as the model
    // list, gets none.
    const std::string id = "req_stand_in_" + std::to_string(++request_ids);
    for (auto& [k, v] : r.headers) {
        if (iequals(k, "x-request-id") || iequals(k, "request-id")) v = id;
    }
    return r;
}

namespace {

// Starts from `u` and replaces only what the JSON names, so {"output": 7} keeps the other counts.
Usage usage_from_json(const json& j, Usage u) {
    if (!j.is_object()) return u;
    auto count = [&j](const char* name, std::int64_t& into) {
        if (auto it = j.find(name); it != j.end() && it->is_number())
            into = it->get<std::int64_t>();
    };
    count("input", u.input);
    count("output", u.output);
    count("cache_read", u.cache_read);
    count("cache_creation", u.cache_creation);
    if (auto it = j.find("cost"); it != j.end()) {
        // A cost that is present but not a number, such as null, removes the cost, while an absent
        // one leaves it as it was. The upstream cost below follows the same rule.
        u.cost = it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
    }
    if (auto it = j.find("is_byok"); it != j.end() && it->is_boolean()) u.is_byok = it->get<bool>();
    if (auto it = j.find("upstream_inference_cost"); it != j.end()) {
        u.upstream_inference_cost =
            it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
    }
    return u;
}

// Anything other than "crlf" or "cr" means plain line feeds.
LineEnd line_end_from(const json& j) {
    const std::string v = j.is_string() ? j.get<std::string>() : "lf";
    return v == "crlf" ? LineEnd::crlf : v == "cr" ? LineEnd::cr : LineEnd::lf;
}

// Negative numbers, fractions and other types count as absent, so they neither wrap round to huge
// sizes nor raise an error.
std::optional<std::size_t> size_member(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::size_t>();
}

// A reply described in JSON: an optional "kind" builds a realistic answer from "usage" and
// "model", and the other members set or replace its parts.
Reply reply_from_json(const json& j, const Usage& default_usage) {
    // The kind is built first and the other members are laid over it, so {"kind": "chat_json",
    // "status": 500} has a complete chat body with status 500.
    Reply r;
    const Usage usage = usage_from_json(j.value("usage", json::object()), default_usage);
    const std::string kind = j.value("kind", "");
    const std::string model = j.value("model", "");
    auto m = [&model](const char* fallback) {
        return model.empty() ? std::string(fallback) : model;
    };
    if (kind == "chat_json") {
        r = FakeProvider::chat_json(usage, m("gpt-4o-mini"));
    } else if (kind == "chat_stream") {
        r = FakeProvider::chat_stream(usage, j.value("include_usage", true), m("gpt-4o-mini"));
    } else if (kind == "responses_json") {
        r = FakeProvider::responses_json(usage, m("gpt-4o-mini"));
    } else if (kind == "responses_stream") {
        r = FakeProvider::responses_stream(usage, m("gpt-4o-mini"), {"Hello", " there"},
                                           j.value("status", "completed"));
    } else if (kind == "embeddings_json") {
        r = FakeProvider::embeddings_json(usage, m("text-embedding-3-small"));
    } else if (kind == "messages_json") {
        r = FakeProvider::messages_json(usage, m("claude-sonnet-4-20250514"));
    } else if (kind == "messages_stream") {
        r = FakeProvider::messages_stream(usage, m("claude-sonnet-4-20250514"));
    } else if (kind == "count_tokens_json") {
        r = FakeProvider::count_tokens_json(usage.input);
    } else if (!kind.empty()) {
        // control catches this and answers 400 with the text, so a misspelt kind shows at once in
        // the test that sent it.
        throw std::invalid_argument("unknown kind " + kind);
    }
    if (auto it = j.find("status"); it != j.end() && it->is_number_integer()) {
        r.status = it->get<int>();
    }
    if (auto it = j.find("headers"); it != j.end()) {
        // Given headers replace all those of the kind, including its request id. A list of pairs
        // allows the same name twice, which an object cannot express.
        r.headers.clear();
        if (it->is_object()) {
            for (const auto& [k, v] : it->items()) r.headers.emplace_back(k, v.get<std::string>());
        } else {
            for (const auto& pair : *it) {
                r.headers.emplace_back(pair.at(0).get<std::string>(),
                                       pair.at(1).get<std::string>());
            }
        }
    }
    if (auto it = j.find("body"); it != j.end()) {
        // A string goes out byte for byte, which allows bodies that are not valid JSON; any other
        // value is serialized.
        r.body = it->is_string() ? it->get<std::string>() : it->dump();
    }
    if (auto it = j.find("chunks"); it != j.end()) {
        // Chunk strings must bring their own "data: " and blank line, as nothing is added. An
        // empty list turns a stream kind into a plain reply that sends `body`.
        r.chunks.clear();
        for (const auto& c : *it)
            r.chunks.push_back(c.is_string() ? c.get<std::string>() : c.dump());
    }
    if (j.contains("line_end")) r.line_end = line_end_from(j["line_end"]);
    if (auto v = size_member(j, "delay_before_head_ms")) {
        r.delay_before_head = std::chrono::milliseconds(*v);
    }
    if (auto v = size_member(j, "chunk_delay_ms")) r.chunk_delay = std::chrono::milliseconds(*v);
    r.hold_before_head = j.value("hold_before_head", false);
    r.hold_after_chunks = size_member(j, "hold_after_chunks");
    r.cut_after_chunks = size_member(j, "cut_after_chunks");
    r.cut_after_bytes = size_member(j, "cut_after_bytes");
    r.drop_connection = j.value("drop_connection", false);
    return r;
}

json record_json(const RecordedRequest& r) {
    json headers = json::array();
    // An array of pairs and not an object, which would lose the order and the repeated headers.
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    return {{"method", r.method},
            {"target", r.target},
            {"path", r.path},
            {"query", r.query},
            {"headers", headers},
            {"body", r.body},
            {"peer_closed_early", r.peer_closed_early}};
}

}  // namespace

// The control routes let a test in another process script and inspect the stand-in:
//   GET /_stand_in/requests, DELETE /_stand_in/requests, GET /_stand_in/state,
//   POST /_stand_in/script {"path": P, "reply": {...}}, DELETE /_stand_in/script,
//   POST /_stand_in/defaults {"usage": {...}, "stream_chunks", "text_size", "chunk_delay_ms",
//   "line_end"}, POST /_stand_in/release, POST /_stand_in/close_gate.
Reply FakeProvider::State::control(const Request& req, std::string_view path) {
    // Relies on the path beginning with the prefix, which serve_connection has checked.
    const std::string_view route = path.substr(kControlPrefix.size());
    const bool get = req.method() == http::verb::get;
    const bool post = req.method() == http::verb::post;
    const bool del = req.method() == http::verb::delete_;
    const json body = parse_json_or_discarded(req.body());
    try {
        // Held to the end of the route, so each control request takes effect as a whole. What is
        // called below must not lock mu again; the static reply builders do not touch the state.
        std::unique_lock lock(mu);
        if (route == "requests" && get) {
            json out = json::array();
            for (const auto& r : records) out.push_back(record_json(r));
            return FakeProvider::json_reply(200, out);
        }
        if (route == "requests" && del) {
            records.clear();
            peer_closed = 0;
            return FakeProvider::json_reply(200, {{"ok", true}});
        }
        if (route == "state" && get) {
            return FakeProvider::json_reply(
                200, {{"requests", records.size()}, {"held", held}, {"peer_closed", peer_closed}});
        }
        if (route == "script" && post && body.is_object()) {
            const std::string target = body.value("path", "*");
            // The usage defaults of this moment are built into the reply; changing them later does
            // not alter replies already in the queue.
            scripts[target].push_back(
                reply_from_json(body.value("reply", json::object()), defaults.usage));
            return FakeProvider::json_reply(200, {{"ok", true}});
        }
        if (route == "script" && del) {
            scripts.clear();
            return FakeProvider::json_reply(200, {{"ok", true}});
        }
        if (route == "defaults" && post && body.is_object()) {
            // Members that are absent keep their present values, unlike set_defaults, which
            // replaces everything.
            defaults.usage = usage_from_json(body.value("usage", json::object()), defaults.usage);
            if (auto v = size_member(body, "stream_chunks")) defaults.stream_chunks = *v;
            if (auto v = size_member(body, "text_size")) defaults.text_size = *v;
            if (auto v = size_member(body, "chunk_delay_ms")) {
                defaults.chunk_delay = std::chrono::milliseconds(*v);
            }
            if (body.contains("line_end")) defaults.line_end = line_end_from(body["line_end"]);
            // Both steps are needed: clearing removes finished answers, and the new generation
            // keeps out those being built right now.
            default_cache.clear();
            ++defaults_generation;
            return FakeProvider::json_reply(200, {{"ok", true}});
        }
        if (route == "release" && post) {
            // mu is already held here, and release() would lock it a second time.
            open_gate_locked();
            return FakeProvider::json_reply(200, {{"ok", true}});
        }
        if (route == "close_gate" && post) {
            gate_open = false;
            return FakeProvider::json_reply(200, {{"ok", true}});
        }
    } catch (const std::exception& e) {
        return FakeProvider::json_reply(400, {{"error", e.what()}});
    }
    // Also reached by a known route with the wrong method, or with a body that is not a JSON
    // object where one is needed.
    return FakeProvider::json_reply(404, {{"error", "unknown control route"}});
}

FakeProvider::FakeProvider(unsigned threads) : state_(std::make_shared<State>()) {
    // At least one thread, as otherwise nothing would run the io_context and no connection would
    // be answered.
    state_->thread_count = std::max(1u, threads);
}

FakeProvider::~FakeProvider() {
    stop();
}

// Returns with the socket already listening, so a client may connect at once. With port 0 the
// system picks a free port, which is read back after the bind for port() and base_url().
void FakeProvider::start(std::uint16_t port) {
    State& st = *state_;
    if (st.running.exchange(true)) throw std::logic_error("FakeProvider already started");
    st.acceptor.emplace(st.ioc);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    st.acceptor->open(ep.protocol());
    // Has to be set before the bind to take effect; it lets a fixed port be bound again soon after
    // an earlier server used it.
    st.acceptor->set_option(asio::socket_base::reuse_address(true));
    st.acceptor->bind(ep);
    st.acceptor->listen(asio::socket_base::max_listen_connections);
    st.port = st.acceptor->local_endpoint().port();
    // Queued before the threads start, because run() returns at once when there is no work.
    asio::co_spawn(st.ioc, accept_loop(st), asio::detached);
    for (unsigned i = 0; i < st.thread_count; ++i) {
        st.threads.emplace_back([&st] { st.ioc.run(); });
    }
}

// Does nothing on a provider that is not running, so the destructor may call it after an explicit
// stop. It joins the server threads and so must not be called from one of them.
void FakeProvider::stop() {
    State& st = *state_;
    if (!st.running.exchange(false)) return;
    // Ends run() without finishing the open connections: their coroutines stay suspended and are
    // destroyed with the io_context.
    st.ioc.stop();
    for (auto& t : st.threads) t.join();
    st.threads.clear();
    {
        std::lock_guard lock(st.mu);
        st.hold_timers.clear();
    }
    boost::system::error_code ignored;
    // Closed only after the join, when no server thread can be using the acceptor any more.
    if (st.acceptor) st.acceptor->close(ignored);
}

std::uint16_t FakeProvider::port() const {
    return state_->port;
}

std::string FakeProvider::base_url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FakeProvider::script(const std::string& path, Reply reply) {
    std::lock_guard lock(state_->mu);
    // Goes behind replies already queued for this path, so several calls script a sequence. Once
    // it is used up, the path falls back to "*" and then to the defaults.
    state_->scripts[path].push_back(std::move(reply));
}

void FakeProvider::clear_script() {
    std::lock_guard lock(state_->mu);
    state_->scripts.clear();
}

void FakeProvider::set_defaults(const DefaultAnswers& defaults) {
    std::lock_guard lock(state_->mu);
    state_->defaults = defaults;
    state_->default_cache.clear();
    ++state_->defaults_generation;
}

DefaultAnswers FakeProvider::defaults() const {
    std::lock_guard lock(state_->mu);
    return state_->defaults;
}

void FakeProvider::set_default_usage(const Usage& usage) {
    std::lock_guard lock(state_->mu);
    // Changes the token counts alone; text size, chunking and delays stay.
    state_->defaults.usage = usage;
    state_->default_cache.clear();
    ++state_->defaults_generation;
}

void FakeProvider::State::open_gate_locked() {
    gate_open = true;
    // Each waiter's timer is cancelled on its own strand, after the waiter has started waiting.
    for (const auto& timer : hold_timers) {
        // The connection may end, and its timer with it, before the posted task runs; the task
        // then does nothing. Posting is needed because a timer must not be used from two threads
        // at once.
        std::weak_ptr<asio::steady_timer> weak = timer;
        asio::post(timer->get_executor(), [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    }
}

void FakeProvider::release() {
    std::lock_guard lock(state_->mu);
    state_->open_gate_locked();
}

void FakeProvider::close_gate() {
    std::lock_guard lock(state_->mu);
    state_->gate_open = false;
}

std::size_t FakeProvider::held() const {
    std::lock_guard lock(state_->mu);
    return state_->held;
}

// Returns at once if enough connections are waiting already, and false after the timeout. Waiting
// for this before release() or a disconnect makes sure that the request has reached its hold.
bool FakeProvider::wait_for_held(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->held >= n; });
}

void FakeProvider::set_recording(bool on) {
    std::lock_guard lock(state_->mu);
    // Off, requests are answered as before but not kept, so request_count and wait_for_requests
    // stand still while peer_closed goes on counting.
    state_->recording = on;
}

std::vector<RecordedRequest> FakeProvider::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->records;
}

std::size_t FakeProvider::request_count() const {
    std::lock_guard lock(state_->mu);
    return state_->records.size();
}

RecordedRequest FakeProvider::last_request() const {
    std::lock_guard lock(state_->mu);
    // back() on an empty vector is undefined, so a test that expected a request gets a clear
    // exception here.
    if (state_->records.empty()) throw std::out_of_range("no request recorded");
    return state_->records.back();
}

bool FakeProvider::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    // Counts all records since the last clear, not those that arrive after the call: with 2
    // recorded, waiting for 3 waits for one more.
    return state_->cv.wait_for(lock, timeout, [&] { return state_->records.size() >= n; });
}

bool FakeProvider::wait_for_peer_closed(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->peer_closed >= n; });
}

std::size_t FakeProvider::peer_closed_count() const {
    std::lock_guard lock(state_->mu);
    return state_->peer_closed;
}

void FakeProvider::clear_requests() {
    std::lock_guard lock(state_->mu);
    state_->records.clear();
    // Reset together with the records, so that both counts begin at the same point.
    state_->peer_closed = 0;
}

// ---- wire formats ----------------------------------------------------------------------------

json FakeProvider::chat_usage_json(const Usage& u) {
    // cached_tokens is a detail of prompt_tokens and not added to the total: input 100, of which
    // 40 were read from the cache, and output 20 gives 120. cache_creation has no place in this
    // format.
    json usage = {{"prompt_tokens", u.input},
                  {"completion_tokens", u.output},
                  {"total_tokens", u.input + u.output},
                  {"prompt_tokens_details", {{"cached_tokens", u.cache_read}, {"audio_tokens", 0}}},
                  {"completion_tokens_details",
                   {{"reasoning_tokens", 0},
                    {"audio_tokens", 0},
                    {"accepted_prediction_tokens", 0},
                    {"rejected_prediction_tokens", 0}}}};
    // is_byok is written only along with a cost, so without one the object has neither member.
    if (u.cost) {
        usage["cost"] = *u.cost;
        usage["is_byok"] = u.is_byok;
    }
    if (u.upstream_inference_cost) {
        usage["cost_details"] = {{"upstream_inference_cost", *u.upstream_inference_cost}};
    }
    return usage;
}

json FakeProvider::responses_usage_json(const Usage& u) {
    return {{"input_tokens", u.input},
            {"input_tokens_details", {{"cached_tokens", u.cache_read}}},
            {"output_tokens", u.output},
            {"output_tokens_details", {{"reasoning_tokens", 0}}},
            {"total_tokens", u.input + u.output}};
}

json FakeProvider::anthropic_usage_json(const Usage& u) {
    // Here the cache counts stand beside input_tokens, and there is no total; a reader has to add
    // them up itself.
    return {{"input_tokens", u.input},
            {"cache_creation_input_tokens", u.cache_creation},
            {"cache_read_input_tokens", u.cache_read},
            {"output_tokens", u.output},
            {"service_tier", "standard"}};
}

std::string FakeProvider::sse_data(const json& payload) {
    // The blank line is what ends an event; without it a client would go on waiting for more of
    // the same one.
    return "data: " + payload.dump() + "\n\n";
}

std::string FakeProvider::sse_event(const std::string& name, const json& payload) {
    return "event: " + name + "\ndata: " + payload.dump() + "\n\n";
}

namespace {

constexpr std::int64_t kCreated = 1767225600;  // 2026-01-01T00:00:00Z

std::vector<std::pair<std::string, std::string>> openai_headers() {
    // default_reply replaces the id with a numbered one; scripted replies keep it as it is here.
    // No content type is given, so head_text adds the one that fits the framing.
    return {{"x-request-id", "req_stand_in"},
            {"x-ratelimit-limit-requests", "10000"},
            {"x-ratelimit-remaining-requests", "9999"},
            {"openai-processing-ms", "1"}};
}

std::vector<std::pair<std::string, std::string>> anthropic_headers() {
    return {{"request-id", "req_stand_in"},
            {"anthropic-ratelimit-requests-limit", "4000"},
            {"anthropic-ratelimit-requests-remaining", "3999"}};
}

json chat_chunk(const std::string& model, json delta, json finish_reason, bool usage_null) {
    json chunk = {{"id", "chatcmpl-stand-in"},
                  {"object", "chat.completion.chunk"},
                  {"created", kCreated},
                  {"model", model},
                  {"system_fingerprint", "fp_stand_in"},
                  {"choices", json::array({{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"logprobs", nullptr},
                                            {"finish_reason", std::move(finish_reason)}}})}};
    // With usage asked for, each chunk before the last carries "usage": null, so a reader must not
    // take the presence of the member for the figures.
    if (usage_null) chunk["usage"] = nullptr;
    return chunk;
}

json response_object(const std::string& model, const std::string& status, json output, json usage) {
    return {{"id", "resp_stand_in"},
            {"object", "response"},
            {"created_at", kCreated},
            {"status", status},
            {"error", nullptr},
            {"incomplete_details", nullptr},
            {"instructions", nullptr},
            {"model", model},
            {"output", std::move(output)},
            {"parallel_tool_calls", true},
            {"temperature", 1.0},
            {"tool_choice", "auto"},
            {"tools", json::array()},
            {"top_p", 1.0},
            {"usage", std::move(usage)},
            {"metadata", json::object()}};
}

json output_message(const std::string& text, const std::string& status) {
    return {{"type", "message"},
            {"id", "msg_stand_in"},
            {"status", status},
            {"role", "assistant"},
            {"content", json::array({{{"type", "output_text"},
                                      {"text", text},
                                      {"annotations", json::array()},
                                      {"logprobs", json::array()}}})}};
}

}  // namespace

Reply FakeProvider::chat_json(const Usage& usage, const std::string& model, const std::string& text,
                              const std::string& finish_reason) {
    json body = {{"id", "chatcmpl-stand-in"},
                 {"object", "chat.completion"},
                 {"created", kCreated},
                 {"model", model},
                 {"choices", json::array({{{"index", 0},
                                           {"message",
                                            {{"role", "assistant"},
                                             {"content", text},
                                             {"refusal", nullptr},
                                             {"annotations", json::array()}}},
                                           {"logprobs", nullptr},
                                           {"finish_reason", finish_reason}}})},
                 {"usage", chat_usage_json(usage)},
                 {"service_tier", "default"},
                 {"system_fingerprint", "fp_stand_in"}};
    Reply r = json_reply(200, body);
    r.headers = openai_headers();
    return r;
}

// The order is the role, the pieces, the finish reason, the usage if wanted, and [DONE]. Two
// pieces make 6 chunks with usage and 5 without, which matters when choosing hold_after_chunks or
// cut_after_chunks.
Reply FakeProvider::chat_stream(const Usage& usage, bool include_usage, const std::string& model,
                                const std::vector<std::string>& pieces,
                                const std::string& finish_reason) {
    Reply r;
    r.headers = openai_headers();
    r.chunks.push_back(
        sse_data(chat_chunk(model, {{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}},
                            nullptr, include_usage)));
    for (const auto& piece : pieces) {
        r.chunks.push_back(
            sse_data(chat_chunk(model, {{"content", piece}}, nullptr, include_usage)));
    }
    r.chunks.push_back(sse_data(chat_chunk(model, json::object(), finish_reason, include_usage)));
    if (include_usage) {
        // The usage chunk has an empty choices list, so a client that reads choices[0] without
        // looking fails on it.
        json last = {{"id", "chatcmpl-stand-in"},
                     {"object", "chat.completion.chunk"},
                     {"created", kCreated},
                     {"model", model},
                     {"system_fingerprint", "fp_stand_in"},
                     {"choices", json::array()},
                     {"usage", chat_usage_json(usage)}};
        r.chunks.push_back(sse_data(last));
    }
    r.chunks.push_back("data: [DONE]\n\n");
    return r;
}

Reply FakeProvider::responses_json(const Usage& usage, const std::string& model,
                                   const std::string& text, const std::string& status) {
    // `status` applies to the response as a whole; the message within it is "completed" in any
    // case.
    Reply r = json_reply(
        200, response_object(model, status, json::array({output_message(text, "completed")}),
                             responses_usage_json(usage)));
    r.headers = openai_headers();
    return r;
}

// Four events open the stream, one follows for each piece, and four close it, so two pieces make
// 10 events numbered 0 to 9. Only the last one carries usage, so a stream cut earlier reports
// none.
Reply FakeProvider::responses_stream(const Usage& usage, const std::string& model,
                                     const std::vector<std::string>& pieces,
                                     const std::string& status) {
    Reply r;
    r.headers = openai_headers();
    int seq = 0;
    // Puts the type and the running number into each event, so events must be added in the order
    // they are to be sent.
    auto add = [&](const std::string& type, json event) {
        json e = {{"type", type}, {"sequence_number", seq++}};
        for (auto& [k, v] : event.items()) e[k] = v;
        r.chunks.push_back(sse_event(type, e));
    };
    add("response.created",
        {{"response", response_object(model, "in_progress", json::array(), nullptr)}});
    add("response.in_progress",
        {{"response", response_object(model, "in_progress", json::array(), nullptr)}});
    json item = output_message("", "in_progress");
    item["content"] = json::array();
    add("response.output_item.added", {{"output_index", 0}, {"item", item}});
    const json empty_part = {{"type", "output_text"},
                             {"text", ""},
                             {"annotations", json::array()},
                             {"logprobs", json::array()}};
    add("response.content_part.added", {{"item_id", "msg_stand_in"},
                                        {"output_index", 0},
                                        {"content_index", 0},
                                        {"part", empty_part}});
    // Collects the pieces, because the closing events repeat the whole text and it must equal the
    // sum of the deltas.
    std::string text;
    for (const auto& piece : pieces) {
        text += piece;
        add("response.output_text.delta", {{"item_id", "msg_stand_in"},
                                           {"output_index", 0},
                                           {"content_index", 0},
                                           {"delta", piece},
                                           {"logprobs", json::array()}});
    }
    add("response.output_text.done", {{"item_id", "msg_stand_in"},
                                      {"output_index", 0},
                                      {"content_index", 0},
                                      {"text", text},
                                      {"logprobs", json::array()}});
    json part = empty_part;
    part["text"] = text;
    add("response.content_part.done",
        {{"item_id", "msg_stand_in"}, {"output_index", 0}, {"content_index", 0}, {"part", part}});
    const json done_item = output_message(text, "completed");
    add("response.output_item.done", {{"output_index", 0}, {"item", done_item}});
    // The event's name follows the status, and one not listed here ends as "response.completed"
    // while the response object still carries it as given.
    const std::string final_type = status == "incomplete" ? "response.incomplete"
                                   : status == "failed"   ? "response.failed"
                                                          : "response.completed";
    add(final_type, {{"response", response_object(model, status, json::array({done_item}),
                                                  responses_usage_json(usage))}});
    return r;
}

Reply FakeProvider::embeddings_json(const Usage& usage, const std::string& model,
                                    std::size_t inputs, bool b64) {
    json data = json::array();
    const auto vec = embedding_vector();
    for (std::size_t i = 0; i < inputs; ++i) {
        json embedding;
        if (b64) {
            // Copies the floats as they lie in memory, in the machine's own byte order, before
            // encoding them.
            std::string bytes(vec.size() * sizeof(float), '\0');
            std::memcpy(bytes.data(), vec.data(), bytes.size());
            embedding = base64(bytes);
        } else {
            embedding = json::array();
            for (float f : vec) embedding.push_back(f);
        }
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", embedding}});
    }
    // Embeddings produce no output tokens, so the total equals the input and usage.output is
    // ignored.
    Reply r = json_reply(
        200, {{"object", "list"},
              {"data", data},
              {"model", model},
              {"usage", {{"prompt_tokens", usage.input}, {"total_tokens", usage.input}}}});
    r.headers = openai_headers();
    return r;
}

Reply FakeProvider::models_json(const std::vector<std::string>& ids) {
    json data = json::array();
    for (const auto& id : ids) {
        data.push_back(
            {{"id", id}, {"object", "model"}, {"created", kCreated}, {"owned_by", "system"}});
    }
    return json_reply(200, {{"object", "list"}, {"data", data}});
}

Reply FakeProvider::messages_json(const Usage& usage, const std::string& model,
                                  const std::string& text, const std::string& stop_reason) {
    Reply r = json_reply(200, {{"id", "msg_stand_in"},
                               {"type", "message"},
                               {"role", "assistant"},
                               {"model", model},
                               {"content", json::array({{{"type", "text"}, {"text", text}}})},
                               {"stop_reason", stop_reason},
                               {"stop_sequence", nullptr},
                               {"usage", anthropic_usage_json(usage)}});
    r.headers = anthropic_headers();
    return r;
}

// Six events surround the pieces: three before, with the ping, and three after, so two pieces make
// 8. The input and cache counts come only in the first event, the full output count only in
// message_delta near the end.
Reply FakeProvider::messages_stream(const Usage& usage, const std::string& model,
                                    const std::vector<std::string>& pieces,
                                    const std::string& stop_reason) {
    Reply r;
    r.headers = anthropic_headers();
    Usage start = usage;
    // The opening event reports 1 output token as a provisional count. The later figure is a total
    // and not an addition: for an output of 20 the stream says 1 and then 20, and a reader must
    // end with 20.
    start.output = 1;
    r.chunks.push_back(sse_event("message_start", {{"type", "message_start"},
                                                   {"message",
                                                    {{"id", "msg_stand_in"},
                                                     {"type", "message"},
                                                     {"role", "assistant"},
                                                     {"model", model},
                                                     {"content", json::array()},
                                                     {"stop_reason", nullptr},
                                                     {"stop_sequence", nullptr},
                                                     {"usage", anthropic_usage_json(start)}}}}));
    r.chunks.push_back(
        sse_event("content_block_start", {{"type", "content_block_start"},
                                          {"index", 0},
                                          {"content_block", {{"type", "text"}, {"text", ""}}}}));
    r.chunks.push_back(sse_event("ping", {{"type", "ping"}}));
    for (const auto& piece : pieces) {
        r.chunks.push_back(sse_event("content_block_delta",
                                     {{"type", "content_block_delta"},
                                      {"index", 0},
                                      {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    }
    r.chunks.push_back(
        sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    r.chunks.push_back(sse_event(
        "message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", usage.output}}}}));
    r.chunks.push_back(sse_event("message_stop", {{"type", "message_stop"}}));
    return r;
}

Reply FakeProvider::count_tokens_json(std::int64_t input_tokens) {
    Reply r = json_reply(200, {{"input_tokens", input_tokens}});
    r.headers = anthropic_headers();
    return r;
}

Reply FakeProvider::json_reply(int status, const json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply FakeProvider::text_reply(int status, std::string body, const std::string& content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    // Set explicitly, because head_text would otherwise label a reply without chunks as JSON.
    r.headers.emplace_back("Content-Type", content_type);
    return r;
}

Reply FakeProvider::sse_reply(std::vector<std::string> chunks) {
    Reply r;
    // Chunks go out as given except for their line ends, so each needs its own event framing. An
    // empty list makes send_reply treat this as a plain reply with a length.
    r.chunks = std::move(chunks);
    return r;
}

}  // namespace tollvane::test
