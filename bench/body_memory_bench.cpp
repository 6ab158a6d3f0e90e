// The proxy's memory while many large request bodies are in flight at once: BENCH_BODIES tools
// (default 40) each send a body of BENCH_BODY_MB megabytes (default 6) to the same route at the
// same moment; the provider stand-in holds every answer until all of them have arrived, then
// answers them all. For each route it prints the proxy process's resident memory before, at the
// peak (VmHWM, reset before each route) and two seconds after the answers, beside the bodies in
// flight and the body budget. The proxy runs in a child process of its own, so neither the
// stand-in nor the clients count; every request goes to 127.0.0.1.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fake_provider.hpp"
#include "proxy/proxy_server.hpp"

namespace {

using tollvane::json;
using tollvane::test::FakeProvider;

const std::string LOCAL_KEY = "bench-local-key";
const std::string MANAGEMENT_KEY = "bench-management-key";

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// Resets the peak that VmHWM reports (Linux's clear_refs, value 5).
void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

long post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
          std::string* answer = nullptr) {
    CURL* curl = curl_easy_init();
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::string sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer ? answer : &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return status;
}

struct Route {
    const char* name;
    bool anthropic;
    std::string path;  // after /proxy/{agent}
    std::function<json(std::string)> body;
    tollvane::test::Reply answer;
};

// The child: a Proxy API server on the stand-in, until it is ended. Writes its port to `out`.
[[noreturn]] void serve(int out, std::uint16_t upstream) {
    const std::string base = "http://127.0.0.1:" + std::to_string(upstream);
    ::setenv("TOLLVANE_UPSTREAM_OPENAI", base.c_str(), 1);
    ::setenv("TOLLVANE_UPSTREAM_ANTHROPIC", base.c_str(), 1);
    tollvane::proxy::ApiServer server;
    server.start();
    const std::uint16_t port = server.port();
    if (::write(out, &port, sizeof port) != sizeof port) std::_Exit(1);
    for (;;) ::pause();
}

}  // namespace

int main() {
    const std::size_t bodies = env_number("BENCH_BODIES", 40);
    const std::size_t body_mb = env_number("BENCH_BODY_MB", 6);
    std::string dir = (std::filesystem::temp_directory_path() / "tollvane-body-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    ::setenv("TOLLVANE_STORE_DIR", dir.c_str(), 1);
    ::setenv("LOCAL_API_KEY", LOCAL_KEY.c_str(), 1);
    ::setenv("TOLLVANE_MANAGEMENT_KEY", MANAGEMENT_KEY.c_str(), 1);

    // The stand-in's port is needed by the child, and the child must start before any thread.
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        std::uint16_t upstream = 0;
        if (::read(to_child[0], &upstream, sizeof upstream) != sizeof upstream) std::_Exit(1);
        serve(from_child[1], upstream);
    }
    FakeProvider provider(4);
    provider.set_recording(false);
    provider.start();
    const std::uint16_t upstream = provider.port();
    if (::write(to_child[1], &upstream, sizeof upstream) != sizeof upstream) return 1;
    std::uint16_t port = 0;
    if (::read(from_child[0], &port, sizeof port) != sizeof port) return 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    auto agent = [&](const char* provider_name) {
        std::string answer;
        post(origin + "/agents", {"x-api-key: " + MANAGEMENT_KEY},
             json{{"name", "bench"}, {"provider", provider_name}, {"api_key", "sk-bench"},
                  {"limit_usd", 1e9}}
                 .dump(),
             &answer);
        return json::parse(answer).value("id", "");
    };
    const std::string openai = agent("openai"), anthropic = agent("anthropic");
    tollvane::test::Usage usage;
    const auto text = [&] {
        std::string t;
        t.reserve(body_mb << 20);
        while (t.size() < (body_mb << 20)) t += "lorem ipsum dolor sit amet ";
        return t;
    }();
    const json messages = json::array({{{"role", "user"}, {"content", text}}});
    const std::vector<Route> routes = {
        {"chat", false, "/v1/chat/completions",
         [&](std::string m) { return json{{"model", m}, {"messages", messages}}; },
         FakeProvider::chat_json(usage)},
        {"chat stream", false, "/v1/chat/completions",
         [&](std::string m) { return json{{"model", m}, {"stream", true}, {"messages", messages}}; },
         FakeProvider::chat_stream(usage)},
        {"responses", false, "/v1/responses",
         [&](std::string m) { return json{{"model", m}, {"input", text}}; },
         FakeProvider::responses_json(usage)},
        {"messages", true, "/v1/messages",
         [&](std::string m) {
             return json{{"model", m}, {"max_tokens", 16}, {"messages", messages}};
         },
         FakeProvider::messages_json(usage)},
    };

    const long start_kb = status_kb(child, "VmRSS");
    std::printf("proxy memory with %zu bodies of %zu MB sent at once (%zu MB; body budget %llu MB)\n",
                bodies, body_mb, bodies * body_mb,
                static_cast<unsigned long long>(tollvane::proxy::DEFAULT_BODY_BUDGET >> 20));
    std::printf("resident at start: %.1f MB\n", start_kb / 1024.0);
    std::printf("%-12s %9s %9s %10s %10s %10s\n", "route", "accepted", "refused", "before MB",
                "peak MB", "after MB");
    for (const Route& r : routes) {
        const std::string body =
            r.body(r.anthropic ? "claude-sonnet-4-20250514" : "gpt-4o-mini").dump();
        provider.close_gate();
        for (std::size_t i = 0; i < bodies; ++i) {
            tollvane::test::Reply held = r.answer;
            held.hold_before_head = true;
            provider.script("*", held);
        }
        reset_peak(child);
        const long before = status_kb(child, "VmRSS");
        std::atomic<std::size_t> refused{0}, accepted{0};
        std::vector<std::thread> tools;
        const std::string url = origin + "/proxy/" + (r.anthropic ? anthropic : openai) + r.path;
        const std::vector<std::string> headers =
            r.anthropic ? std::vector<std::string>{"x-api-key: " + LOCAL_KEY,
                                                   "anthropic-version: 2023-06-01"}
                        : std::vector<std::string>{"Authorization: Bearer " + LOCAL_KEY};
        for (std::size_t i = 0; i < bodies; ++i) {
            tools.emplace_back([&] {
                const long status = post(url, headers, body);
                (status == 200 ? accepted : refused).fetch_add(1);
            });
        }
        // Every body is in the proxy or was refused: the stand-in holds the rest.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (provider.held() + refused.load() < bodies && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        provider.release();
        for (auto& t : tools) t.join();
        provider.clear_script();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("%-12s %9zu %9zu %10.1f %10.1f %10.1f\n", r.name, accepted.load(),
                    refused.load(), before / 1024.0, status_kb(child, "VmHWM") / 1024.0,
                    status_kb(child, "VmRSS") / 1024.0);
        std::fflush(stdout);
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    provider.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
