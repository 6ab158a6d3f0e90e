// The forwarding outcomes: what a route answers when a call cannot be carried out, when a stream is
// refused, and when a plain answer is no JSON or an error.
#include "proxy/upstream.hpp"

#include <algorithm>
#include <cstdint>

#include "proxy/fast_json.hpp"
#include "proxy/metering.hpp"

namespace tollvane::proxy {

using boost::asio::awaitable;

// The "?" is added without looking at url, so url must not carry a query of its own.
std::string with_query(std::string url, const Request& request) {
    std::string_view query = request.query();
    if (!query.empty()) {
        url += '?';
        url += query;
    }
    return url;
}

bool is_json(std::string_view body) {
    return detail::FastJson(body).ok();
}

// Takes one sequence at a time: its first byte gives the length and the top bits, and each byte
// after it adds six bits. E2 82 AC gives 0x2, then 0x82, then 0x20AC. len stays 0 for a byte that
// cannot begin a sequence, such as a stray 0x80.
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars, bool replace) {
    std::string out;
    out.reserve(std::min(bytes.size(), max_chars * 4));
    std::size_t chars = 0, i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    while (i < bytes.size() && chars < max_chars) {
        unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        // The length is tested first, so a sequence cut short by the end of the input is invalid
        // and the loop below does not read past the bytes.
        bool valid = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (valid) {
            // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
            static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            // C0 80 decodes to 0, below the 0x80 that two bytes need, and ED A0 80 decodes to
            // 0xD800, so both are refused.
            valid = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (valid) {
            out.append(bytes.substr(i, len));
            i += len;
            ++chars;
        } else {
            if (replace) {
                out += "\xEF\xBF\xBD";
                ++chars;
            }
            // Only one byte is skipped, so that a good character right after a broken start is
            // kept: E2 82 41 gives two U+FFFD and "A", or just "A" when replace is false. Dropped
            // bytes do not count towards max_chars.
            ++i;
        }
    }
    return out;
}

// ---- Forwarding outcomes
// --------------------------------------------------------------------------------

std::shared_ptr<const std::string> keep_body(std::string&& body) {
    return std::make_shared<const std::string>(std::move(body));
}

// ctx is held by reference across the wait, so it must outlive the coroutine; the callers here
// await it at once.
awaitable<void> log_error(const CallContext& ctx) {
    if (ctx.log_errors) co_await record_error(ctx.agent_id, ctx.model);
}

awaitable<Answer> unreachable(const CallContext& ctx, const UpstreamError& error) {
    co_await log_error(ctx);
    const std::string& p = ctx.provider;
    std::string what;
    switch (error.stage()) {
        case UpstreamError::Stage::unsent:
            what =
                "Couldn't reach " + p + " \u2014 the request never arrived, so nothing was billed.";
            break;
        case UpstreamError::Stage::unanswered:
            what = "No answer came from " + p + " \u2014 the request did arrive, so " + p +
                   " may have billed it, but Tollvane could not count it.";
            break;
        case UpstreamError::Stage::answer_cut:
            what = "The answer from " + p + " was cut off \u2014 the request did arrive, so " + p +
                   " may have billed it, but Tollvane could not count it.";
            break;
    }
    co_return Answer::detail(
        502, what + " Check your connection and try again. (" + error.what() + ")");
}

// The body is checked before the status, so an error status with an HTML body takes the {"error":
// text} path and keeps its status. Exceptions other than UpstreamError pass through to the caller.
awaitable<PlainCall> forward_plain(const CallContext& ctx, UpstreamRequest request,
                                   bool relay_on_error) {
    PlainCall call;
    std::optional<UpstreamError> failed;  // answered outside the handler, which cannot wait
    try {
        call.reply = co_await fetch(std::move(request));
    } catch (const UpstreamError& e) {
        failed = e;
    }
    if (failed) {
        call.answer = co_await unreachable(ctx, *failed);
        co_return call;
    }
    UpstreamReply& reply = call.reply;
    if (!detail::FastJson(reply.body).ok()) {
        co_await log_error(ctx);
        tollvane::json doc = tollvane::json::object();
        doc["error"] = utf8_prefix(reply.body, 500, true);
        // An answer that is not JSON must not look like a success: a 200 becomes 502, while a 503
        // stays 503.
        call.answer = Answer::json(reply.status >= 400 ? reply.status : 502, doc);
        co_return call;
    }
    if (reply.status >= 400) {
        co_await log_error(ctx);
        // The body is given away by move, so call.reply.body must not be read once this answer is
        // set.
        call.answer =
            Answer::raw_json(reply.status, std::move(reply.body),
                             relay_on_error ? relay_headers(reply.headers) : HeaderList{});
        co_return call;
    }
    co_return call;
}

awaitable<StreamCall> open_stream(const CallContext& ctx, UpstreamRequest request) {
    StreamCall call;
    call.transfer = start_transfer(std::move(request));
    std::optional<UpstreamError> failed;  // answered outside the handler, which cannot wait
    try {
        co_await call.transfer->head();
    } catch (const UpstreamError& e) {
        failed = e;
    }
    if (failed) {
        // The transfer is let go before the wait for the error entry, and the caller finds a null
        // transfer beside the answer. A head with an error status does not come here: it is
        // returned with its transfer, for stream_refused().
        call.transfer->release();
        call.transfer.reset();
        call.answer = co_await unreachable(ctx, *failed);
    }
    co_return call;
}

awaitable<Answer> stream_refused(const CallContext& ctx, Transfer& transfer) {
    std::string body = co_await transfer.read_all();
    // The status is read while the transfer is still held, since release() follows.
    unsigned status = transfer.status();
    transfer.release();
    co_await log_error(ctx);
    if (detail::FastJson(body).ok()) co_return Answer::raw_json(status, std::move(body));
    tollvane::json doc = tollvane::json::object();
    doc["error"] = utf8_prefix(body, 500, false);
    co_return Answer::json(status, doc);
}

}  // namespace tollvane::proxy
