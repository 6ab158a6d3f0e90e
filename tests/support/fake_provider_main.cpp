// The provider stand-in as a process of its own, for the benchmarks and the SDK tests.
// Prints "listening PORT" on standard output once it serves, then runs until SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "fake_provider.hpp"
#include "stop_signal.hpp"

namespace {

// Goes to standard error even for --help, which leaves standard output with nothing but the
// "listening" line that a parent process reads.
void usage() {
    std::cerr << "usage: fake_provider [options]\n"
                 "  --port N              port on 127.0.0.1 (default 0: any free port)\n"
                 "  --threads N           serving threads (default 2)\n"
                 "  --input N             input tokens reported (default 12)\n"
                 "  --output N            output tokens reported (default 34)\n"
                 "  --cache-read N        cached / cache-read input tokens (default 0)\n"
                 "  --cache-creation N    cache-write input tokens (default 0)\n"
                 "  --cost USD            usage.cost reported in chat answers\n"
                 "  --upstream-cost USD   usage.cost_details.upstream_inference_cost\n"
                 "  --byok                report usage.is_byok true\n"
                 "  --chunks N            text chunks per default stream (default 3)\n"
                 "  --chunk-delay-ms N    wait before each stream chunk (default 0)\n"
                 "  --text-size N         characters of answer text (default 24)\n"
                 "  --crlf                end stream lines with CR LF\n"
                 "  --record              keep every request (read them at GET /_stand_in/requests)\n";
}

// Accepts the text only if strtoll used all of it: "80x" stops at the x and is refused, an empty
// argument leaves end at text, and negative values are refused as well. A bad value ends the
// process with status 2, so callers use the result without checking it.
long long number(const char* text, const char* name) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < 0) {
        std::cerr << "fake_provider: " << name << " needs a whole number\n";
        std::exit(2);
    }
    return v;
}

// Same whole-text check as number(), but signs, fractions and exponents pass, so "1e-3" gives
// 0.001.
double decimal(const char* text, const char* name) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0') {
        std::cerr << "fake_provider: " << name << " needs a number\n";
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    // Options write into this copy, and the provider gets it once, after the loop; an option that
    // is not given leaves the struct's own default in place.
    tollvane::test::DefaultAnswers defaults;
    long long port = 0;
    long long threads = 2;
    bool record = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances the loop's own i, so call it once per option that takes a value. With "--port
        // 8080" at i = 1 it returns argv[2] and leaves i at 2, and the loop's ++i then moves on to
        // the next option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "fake_provider: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            port = number(value(), "--port");
        } else if (arg == "--threads") {
            threads = number(value(), "--threads");
        } else if (arg == "--input") {
            defaults.usage.input = number(value(), "--input");
        } else if (arg == "--output") {
            defaults.usage.output = number(value(), "--output");
        } else if (arg == "--cache-read") {
            defaults.usage.cache_read = number(value(), "--cache-read");
        } else if (arg == "--cache-creation") {
            defaults.usage.cache_creation = number(value(), "--cache-creation");
        } else if (arg == "--cost") {
            defaults.usage.cost = decimal(value(), "--cost");
        } else if (arg == "--upstream-cost") {
            defaults.usage.upstream_inference_cost = decimal(value(), "--upstream-cost");
        } else if (arg == "--byok") {
            defaults.usage.is_byok = true;
        } else if (arg == "--chunks") {
            defaults.stream_chunks = static_cast<std::size_t>(number(value(), "--chunks"));
        } else if (arg == "--chunk-delay-ms") {
            defaults.chunk_delay = std::chrono::milliseconds(number(value(), "--chunk-delay-ms"));
        } else if (arg == "--text-size") {
            defaults.text_size = static_cast<std::size_t>(number(value(), "--text-size"));
        } else if (arg == "--crlf") {
            defaults.line_end = tollvane::test::LineEnd::crlf;
        } else if (arg == "--record") {
            record = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "fake_provider: unknown option " << arg << "\n";
            usage();
            return 2;
        }
    }
    // Checked before the cast to 16 bits below, where 65536 would wrap to 0 and silently ask for
    // any free port. number() has already refused negative values.
    if (port > 65535) {
        std::cerr << "fake_provider: --port out of range\n";
        return 2;
    }

    // Before any thread starts, so only wait() below receives the stop signals.
    tollvane::test::StopSignal stop;

    tollvane::test::FakeProvider provider(static_cast<unsigned>(threads));
    // Defaults and recording are set before start(), so the very first request already sees them.
    provider.set_defaults(defaults);
    provider.set_recording(record);
    try {
        provider.start(static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        // Status 1 means the port could not be served; status 2 is kept for a bad command line.
        std::cerr << "fake_provider: cannot listen: " << e.what() << "\n";
        return 1;
    }
    // Asks the provider for the port instead of printing the option, because with --port 0 the
    // real number is known only after start().
    std::printf("listening %u\n", static_cast<unsigned>(provider.port()));
    // Standard output is fully buffered when it is a pipe, so without the flush a parent waiting
    // for this line would not see it while the server runs.
    std::fflush(stdout);

    // The main thread only waits here, while the provider's threads do the serving.
    stop.wait();
    provider.stop();
    return 0;
}
