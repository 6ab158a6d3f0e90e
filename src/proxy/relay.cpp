#include "proxy/relay.hpp"

#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <optional>
#include <string>

namespace tollvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

HeaderList relay_headers(const HeaderList& upstream) {
    HeaderList picked;
    for (const auto& [name, value] : upstream) {
        std::string l = lower(name);
        if (l.rfind("anthropic-", 0) == 0 || l.rfind("x-ratelimit", 0) == 0 || l == "retry-after" ||
            l == "request-id" || l == "x-request-id") {
            picked.emplace_back(name, value);
        }
    }
    return picked;
}

namespace {

/// Charge first, then release, whichever way the relay ends; the destructor covers the ways that
/// skip finish() (a failure, or the coroutine being destroyed with the tool gone). The charge is
/// handed to the charging thread at once, so that it cannot be skipped; what the tool receives
/// after it, and the release in finish(), wait for its commit.
class StreamOwner {
  public:
    StreamOwner(Transfer& transfer, StreamTracker& tracker, asio::any_io_executor loop)
        : transfer_(transfer), tracker_(tracker), loop_(std::move(loop)) {}
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;
    ~StreamOwner() {
        if (!charged_) {
            charged_ = true;
            try {
                pending_ = tracker_.charge(loop_);
            } catch (...) {
            }
        }
        transfer_.release();
    }
    /// Charges the call unless it was charged already. A failure propagates (and the destructor
    /// still releases).
    void charge() {
        if (charged_) return;
        charged_ = true;
        pending_ = tracker_.charge(loop_);
    }
    bool charged() const { return charged_; }
    /// Waits for the charge's commit; at once when there is no charge yet or it has committed.
    awaitable<void> committed() const {
        if (pending_ && !pending_->done()) co_await pending_->committed();
    }
    /// The charge if it was not made yet, its commit, then the release: the provider's
    /// connection is let go only once the call is on the ledger.
    awaitable<void> finish() {
        try {
            charge();
        } catch (...) {
            transfer_.release();
            throw;
        }
        co_await committed();
        transfer_.release();
    }

  private:
    Transfer& transfer_;
    StreamTracker& tracker_;
    asio::any_io_executor loop_;
    std::optional<PendingCharge> pending_;
    bool charged_ = false;
};

constexpr std::string_view DATA_PREFIX = "data: ";

}  // namespace

awaitable<void> relay_stream(Exchange& exchange, std::unique_ptr<Transfer> transfer,
                             StreamTracker& tracker, const HeaderList& extra_head) {
    StreamOwner owner(*transfer, tracker, co_await asio::this_coro::executor);
    Transfer* upstream = transfer.get();
    exchange.on_client_gone([upstream] { upstream->cancel(); });
    struct HookReset {
        Exchange& exchange;
        ~HookReset() { exchange.on_client_gone(nullptr); }
    } hook_reset{exchange};

    HeaderList head = {{"Content-Type", "text/event-stream; charset=utf-8"},
                       {"Cache-Control", "no-cache"},
                       {"Connection", "keep-alive"},
                       {"X-Accel-Buffering", "no"}};
    for (auto& header : relay_headers(transfer->headers())) head.push_back(std::move(header));
    head.insert(head.end(), extra_head.begin(), extra_head.end());
    bool gone = false;
    try {
        co_await exchange.begin_stream(200, head);
    } catch (const ClientGone&) {
        gone = true;
    }

    // `out` holds the lines read and not yet sent; from `held` on they wait for the charge.
    constexpr std::size_t NOT_HELD = std::string::npos;
    std::string chunk, carry, out;
    std::size_t held = NOT_HELD;
    bool skip_lf = false;
    bool after_data = false;
    bool past_hold = false;
    auto take_line = [&](std::string_view line) {
        std::size_t start = out.size();
        out += line;
        out += '\n';
        if (line.empty() && after_data && !owner.charged() && tracker.past_output_hold()) {
            past_hold = true;  // the event just ended: the stream ends with it
        }
        if (!line.empty()) after_data = line.substr(0, DATA_PREFIX.size()) == DATA_PREFIX;
        if (owner.charged() || line.substr(0, DATA_PREFIX.size()) != DATA_PREFIX) return;
        switch (tracker.on_data(line.substr(DATA_PREFIX.size()))) {
            case StreamMark::passes:
                held = NOT_HELD;
                break;
            case StreamMark::may_complete:
                held = start;
                break;
            case StreamMark::completes:
                // Nothing of this line is sent before the charge is recorded (send_lines waits).
                owner.charge();
                held = NOT_HELD;
                break;
        }
    };
    // Sends what is not held back (everything when `all`); false when the tool has gone.
    auto send_lines = [&](bool all) -> awaitable<bool> {
        std::size_t upto = all || held == NOT_HELD ? out.size() : held;
        if (upto == 0) co_return true;
        // Once charged, every line still to send comes at or after the completing event.
        co_await owner.committed();
        try {
            co_await exchange.write(std::string_view(out).substr(0, upto));
        } catch (const ClientGone&) {
            co_return false;
        }
        out.erase(0, upto);
        held = all || held == NOT_HELD ? NOT_HELD : 0;
        co_return true;
    };

    std::optional<UpstreamError> cut;
    while (!gone) {
        bool more = false;
        try {
            more = co_await upstream->next_chunk(chunk);
        } catch (const UpstreamError& e) {
            cut = e;  // the answer to the tool ends after the last whole line read
            break;
        } catch (const ClientGone&) {
            gone = true;
            break;
        }
        if (!more) {
            if (!carry.empty()) {
                take_line(carry);
                carry.clear();
            }
            break;
        }
        std::string_view rest(chunk);
        if (skip_lf && !rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
        skip_lf = false;
        while (!rest.empty() && !past_hold) {
            std::size_t end = rest.find_first_of("\r\n");
            if (end == std::string_view::npos) {
                carry.append(rest);
                break;
            }
            if (carry.empty()) {
                take_line(rest.substr(0, end));
            } else {
                carry.append(rest.substr(0, end));
                take_line(carry);
                carry.clear();
            }
            if (rest[end] == '\r') {
                if (end + 1 < rest.size()) {
                    if (rest[end + 1] == '\n') ++end;
                } else {
                    skip_lf = true;
                }
            }
            rest.remove_prefix(end + 1);
        }
        if (past_hold) {
            // What the provider sends after the boundary is never read; the tool gets the end of
            // a stream, sent with the rest once the call is charged.
            carry.clear();
            out += tracker.end_at_hold();
            held = NOT_HELD;
            break;
        }
        if (!co_await send_lines(false)) gone = true;
    }
    co_await owner.finish();
    if (!gone && !co_await send_lines(true)) gone = true;
    if (gone) throw ClientGone();
    if (cut) throw *cut;
}

}  // namespace tollvane::proxy
