// The Proxy API server as a tool meets it: raw bytes on a loopback connection to a real server
// over a seeded store, with the provider stand-in behind every provider. Covers the HTTP request
// parser, the frame's checks (Host filter, header checks, CORS, limits), routing, the management
// API and the proxied routes with their relays. The server must answer or close every finished
// connection, and a first answer must be HTTP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_provider.hpp"
#include "fuzz_http.hpp"
#include "proxy/proxy_server.hpp"
#include "proxy/upstream.hpp"

using namespace tollvane;

namespace {

struct World {
    test::FakeProvider provider;
    std::unique_ptr<proxy::ApiServer> server;

    World() {
        fuzz::temp_store();
        provider.start();
        for (const char* name : {"OPENAI", "ANTHROPIC", "GEMINI", "GROQ", "DEEPSEEK", "OPENROUTER"}) {
            ::setenv((std::string("TOLLVANE_UPSTREAM_") + name).c_str(),
                     provider.base_url().c_str(), 1);
        }
        ::setenv("LOCAL_API_KEY", fuzz::LOCAL_KEY, 1);
        provider.set_recording(false);
        proxy::ClientSettings settings;
        settings.connect_timeout = std::chrono::milliseconds(2000);
        settings.read_timeout = std::chrono::milliseconds(5000);
        proxy::configure_client(settings);
        fuzz::keep_seeded(provider.base_url());
        proxy::ApiServer::Options options;
        options.workers = 2;
        server = std::make_unique<proxy::ApiServer>(options);
        server->start();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World;  // lives until the process ends, as the servers do
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    std::string answer = fuzz::exchange(world->server->port(), request);
    if (!answer.empty()) {
        fuzz::check(answer.starts_with("HTTP/1."), "the server answered something else than HTTP");
        // An answer may echo what the request itself said (a refused name, asked headers).
        fuzz::check(answer.find(fuzz::PROVIDER_KEY) == std::string::npos ||
                        request.find(fuzz::PROVIDER_KEY) != std::string_view::npos,
                    "a provider key left the server in clear");
    }
    fuzz::keep_seeded(world->provider.base_url());
    return 0;
}
