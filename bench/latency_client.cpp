// Closed-loop HTTP load client for the proxy benchmark: keep-alive connections on loopback, one
// thread per connection, microsecond latencies per request.
//
// Several targets are measured side by side: the requests are split into rounds and each round
// runs every target in turn, so a slow spell of the machine hits all of them alike.
//
//   latency_client --target NAME=PORT/PATH [--target ...] [--header "K: V"]...
//                  [--body-bytes N] [--stream] [--concurrency C] [--requests N]
//                  [--warmup N] [--rounds R] [--timeout-ms T]
//   latency_client --print-body [--body-bytes N] [--stream]   (writes the request body only)
//
// One line per target is printed on standard output, as key=value pairs:
//   target=NAME c=C n=N errors=E p50_us=.. p90_us=.. p99_us=.. mean_us=.. max_us=.. rps=..
//   ttfb_p50_us=.. ttfb_p99_us=.. resp_bytes=..
// rps is requests completed divided by the wall time of that target's rounds. ttfb is the time
// from the start of sending to the first byte of the answer's body (the first event of a stream).
// Only 127.0.0.1 is ever contacted.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Target {
    std::string name;
    unsigned short port = 0;
    std::string path;
    std::string wire;  // the whole serialised request
};

struct Options {
    std::vector<Target> targets;
    std::vector<std::string> headers;
    std::size_t body_bytes = 2048;
    bool stream = false;
    int concurrency = 1;
    long requests = 1000;
    long warmup = 100;
    int rounds = 5;
    long timeout_ms = 30000;
    bool print_body = false;
};

struct Sample {
    double total_us;
    double ttfb_us;
};

struct Result {
    std::vector<Sample> samples;
    long errors = 0;
    double wall_s = 0;
    std::size_t resp_bytes = 0;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "latency_client: " << why << "\n"
              << "usage: latency_client --target NAME=PORT/PATH [--target ...] [--header 'K: V']"
                 " [--body-bytes N] [--stream] [--concurrency C] [--requests N] [--warmup N]"
                 " [--rounds R] [--timeout-ms T]\n";
    std::exit(2);
}

// A chat request of about `bytes` bytes: the filler goes into the user message, so the body
// stays a valid request whatever its size.
std::string chat_body(std::size_t bytes, bool stream) {
    std::string head = R"({"model":"gpt-4o-mini",)";
    if (stream) head += R"("stream":true,)";
    head += R"("messages":[{"role":"system","content":"You are a helpful assistant."},)"
            R"({"role":"user","content":")";
    const std::string tail = R"("}],"temperature":0.2,"max_tokens":256})";
    std::string filler;
    const std::size_t fixed = head.size() + tail.size();
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    while (fixed + filler.size() < bytes) filler += words;
    if (fixed + filler.size() > bytes && bytes > fixed) filler.resize(bytes - fixed);
    return head + filler + tail;
}

std::string build_request(const Target& t, const Options& o, const std::string& body) {
    std::string w = "POST " + t.path + " HTTP/1.1\r\n";
    w += "Host: 127.0.0.1:" + std::to_string(t.port) + "\r\n";
    w += "Content-Type: application/json\r\n";
    w += "Accept: " + std::string(o.stream ? "text/event-stream" : "application/json") + "\r\n";
    for (const auto& h : o.headers) w += h + "\r\n";
    w += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    w += body;
    return w;
}

class Connection {
  public:
    Connection(const Target& t, long timeout_ms) : target_(t), timeout_ms_(timeout_ms) {}

    // One request on the kept-alive connection; reconnects when the server closed it.
    // Returns false on any failure (the caller counts it as an error).
    bool run_once(Sample& s, std::size_t& body_bytes) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!sock_.is_open()) {
                beast::error_code ec;
                sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_.port), ec);
                if (ec) return false;
                sock_.set_option(tcp::no_delay(true));
                set_timeouts();
                buf_.clear();
            }
            const auto t0 = Clock::now();
            beast::error_code ec;
            asio::write(sock_, asio::buffer(target_.wire), ec);
            if (ec) {
                close();
                continue;
            }
            http::response_parser<http::string_body> parser;
            parser.body_limit(64ull << 20);
            bool first_byte = false;
            double ttfb = 0;
            bool fresh = true;
            while (!parser.is_done()) {
                http::read_some(sock_, buf_, parser, ec);
                if (ec) break;
                fresh = false;
                if (!first_byte && parser.is_header_done() && !parser.get().body().empty()) {
                    first_byte = true;
                    ttfb = us_since(t0);
                }
            }
            if (ec) {
                close();
                // A kept-alive socket the server had already dropped: retry once on a new one.
                if (fresh && attempt == 0 &&
                    (ec == http::error::end_of_stream || ec == asio::error::eof ||
                     ec == asio::error::connection_reset))
                    continue;
                return false;
            }
            const double total = us_since(t0);
            auto& res = parser.get();
            if (!first_byte) ttfb = total;
            s = {total, ttfb};
            body_bytes = res.body().size();
            if (!res.keep_alive()) close();
            return res.result_int() == 200;
        }
        return false;
    }

  private:
    static double us_since(Clock::time_point t0) {
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    void set_timeouts() {
        timeval tv{};
        tv.tv_sec = timeout_ms_ / 1000;
        tv.tv_usec = (timeout_ms_ % 1000) * 1000;
        ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    void close() {
        beast::error_code ignored;
        sock_.close(ignored);
    }

    const Target& target_;
    long timeout_ms_;
    asio::io_context ioc_;
    tcp::socket sock_{ioc_};
    beast::flat_buffer buf_;
};

// Runs `count` requests spread over `concurrency` connections; appends to `out`.
void run_batch(std::vector<std::unique_ptr<Connection>>& conns, long count, bool keep,
               Result& out) {
    const int c = static_cast<int>(conns.size());
    std::atomic<long> next{0};
    std::mutex m;
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int i = 0; i < c; ++i) {
        threads.emplace_back([&, i] {
            std::vector<Sample> local;
            long errors = 0;
            std::size_t bytes = 0;
            while (next.fetch_add(1) < count) {
                Sample s{};
                if (conns[i]->run_once(s, bytes))
                    local.push_back(s);
                else
                    ++errors;
            }
            std::lock_guard lk(m);
            if (keep) {
                out.samples.insert(out.samples.end(), local.begin(), local.end());
                out.errors += errors;
                out.resp_bytes = std::max(out.resp_bytes, bytes);
            }
        });
    }
    for (auto& t : threads) t.join();
    if (keep) out.wall_s += std::chrono::duration<double>(Clock::now() - t0).count();
}

double pct(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    // Nearest rank on the sorted samples.
    std::size_t k = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    if (k == 0) k = 1;
    return v[std::min(k, v.size()) - 1];
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--target") {
            std::string v = val();
            auto eq = v.find('='), sl = v.find('/');
            if (eq == std::string::npos || sl == std::string::npos || sl < eq)
                usage("bad target " + v);
            Target t;
            t.name = v.substr(0, eq);
            t.port = static_cast<unsigned short>(std::stoi(v.substr(eq + 1, sl - eq - 1)));
            t.path = v.substr(sl);
            o.targets.push_back(t);
        } else if (a == "--header") {
            o.headers.push_back(val());
        } else if (a == "--body-bytes") {
            o.body_bytes = std::stoul(val());
        } else if (a == "--print-body") {
            o.print_body = true;
        } else if (a == "--stream") {
            o.stream = true;
        } else if (a == "--concurrency") {
            o.concurrency = std::max(1, std::stoi(val()));
        } else if (a == "--requests") {
            o.requests = std::max(1L, std::stol(val()));
        } else if (a == "--warmup") {
            o.warmup = std::max(0L, std::stol(val()));
        } else if (a == "--rounds") {
            o.rounds = std::max(1, std::stoi(val()));
        } else if (a == "--timeout-ms") {
            o.timeout_ms = std::max(100L, std::stol(val()));
        } else {
            usage("unknown option " + a);
        }
    }
    if (o.targets.empty() && !o.print_body) usage("no target");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    const std::string body = chat_body(o.body_bytes, o.stream);
    if (o.print_body) {
        // The request body alone, for other load tools.
        std::fwrite(body.data(), 1, body.size(), stdout);
        return 0;
    }
    for (auto& t : o.targets) t.wire = build_request(t, o, body);

    std::vector<std::vector<std::unique_ptr<Connection>>> conns(o.targets.size());
    std::vector<Result> results(o.targets.size());
    for (std::size_t k = 0; k < o.targets.size(); ++k) {
        for (int i = 0; i < o.concurrency; ++i)
            conns[k].push_back(std::make_unique<Connection>(o.targets[k], o.timeout_ms));
        Result discard;
        if (o.warmup > 0) run_batch(conns[k], o.warmup, false, discard);
    }
    const long per_round = std::max(1L, o.requests / o.rounds);
    for (int r = 0; r < o.rounds; ++r)
        for (std::size_t k = 0; k < o.targets.size(); ++k)
            run_batch(conns[k], per_round, true, results[k]);

    for (std::size_t k = 0; k < o.targets.size(); ++k) {
        auto& res = results[k];
        std::vector<double> tot, fb;
        double sum = 0;
        for (const auto& s : res.samples) {
            tot.push_back(s.total_us);
            fb.push_back(s.ttfb_us);
            sum += s.total_us;
        }
        std::sort(tot.begin(), tot.end());
        std::sort(fb.begin(), fb.end());
        const double n = static_cast<double>(tot.size());
        std::printf(
            "target=%s c=%d n=%zu errors=%ld p50_us=%.1f p90_us=%.1f p99_us=%.1f mean_us=%.1f "
            "max_us=%.1f "
            "rps=%.0f ttfb_p50_us=%.1f ttfb_p99_us=%.1f resp_bytes=%zu\n",
            o.targets[k].name.c_str(), o.concurrency, tot.size(), res.errors, pct(tot, 50),
            pct(tot, 90), pct(tot, 99), n > 0 ? sum / n : 0.0, tot.empty() ? 0.0 : tot.back(),
            res.wall_s > 0 ? n / res.wall_s : 0.0, pct(fb, 50), pct(fb, 99), res.resp_bytes);
    }
    std::fflush(stdout);
    return 0;
}
