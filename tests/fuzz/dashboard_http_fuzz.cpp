// The dashboard server as a browser (or a hostile page) meets it: raw bytes on a loopback
// connection to a real server over a seeded store. The first byte of an input picks the server:
// even, the one the product runs (Host, Origin and anti-forgery checks); odd, one without the
// token check, so that inputs reach the API's writing routes. Covers the HTTP request parser, the
// request guard, static files and the JSON API with the CSV export.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dashboard/server.hpp"
#include "fuzz_http.hpp"

using namespace tollvane;

namespace {

struct World {
    std::unique_ptr<dashboard::detail::Server> guarded, open;

    World() {
        fuzz::temp_store();
        fuzz::keep_seeded("http://127.0.0.1:9");
        auto options = [](bool check_xsrf) {
            dashboard::detail::ServerOptions o;
            o.web_root = TOLLVANE_FUZZ_WEB_DIR;
            o.threads = 2;
            o.check_xsrf = check_xsrf;
            o.api.local_key = fuzz::LOCAL_KEY;
            return o;
        };
        guarded = std::make_unique<dashboard::detail::Server>(options(true));
        open = std::make_unique<dashboard::detail::Server>(options(false));
        guarded->start();
        open->start();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World;  // lives until the process ends, as the servers do
    if (size == 0) return 0;
    auto& server = (data[0] & 1) ? world->open : world->guarded;
    const std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string answer = fuzz::exchange(server->port(), request);
    if (!answer.empty()) {
        fuzz::check(answer.starts_with("HTTP/1."), "the server answered something else than HTTP");
        // An answer may echo what the request itself said (a refused name, asked headers).
        fuzz::check(answer.find(fuzz::PROVIDER_KEY) == std::string::npos ||
                        request.find(fuzz::PROVIDER_KEY) != std::string_view::npos,
                    "a provider key left the server in clear");
    }
    fuzz::keep_seeded("http://127.0.0.1:9");
    return 0;
}
