// The one-time import of a legacy config.json: any file is imported, refused with a StoreError
// (the database stays empty and opens again), or ignored when it is not JSON; whatever was
// imported is then read back through every store query the dashboard uses.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "pricing/pricing.hpp"
#include "store/storage.hpp"

using namespace tollvane;
namespace fs = std::filesystem;

namespace {

void read_back() {
    json agents = store::list_agents();
    fuzz::check(agents.is_array(), "the agents are not a list");
    for (const json& agent : agents) {
        if (agent.is_object() && agent.contains("id") && agent["id"].is_string()) {
            (void)store::get_agent(agent["id"].get<std::string>());
        }
    }
    (void)store::get_settings();
    (void)store::list_logs(std::nullopt, 50);
    (void)store::spend_by_day();
    (void)store::spend_by_model();
    (void)store::last_seen_by_agent();
    (void)store::export_logs();
    (void)store::get_config();
    if (auto custom = store::get_custom_pricing(); custom && custom->is_object()) {
        for (const auto& item : custom->items()) {
            try {
                (void)pricing::resolve_rate(item.key());
            } catch (const pricing::PricingError&) {
            }
        }
    }
}

/// The provider keys of `legacy` that must not be found in clear in the database once imported:
/// plain texts of a dozen characters or more that occur nowhere else in the file.
std::vector<std::string> clear_keys(std::string_view text) {
    std::vector<std::string> keys;
    json doc = parse_json_or_discarded(text);
    if (!doc.is_object() || !doc.contains("agents") || !doc["agents"].is_array()) return keys;
    for (const json& agent : doc["agents"]) {
        if (!agent.is_object() || !agent.contains("api_key") || !agent["api_key"].is_string()) continue;
        const std::string& key = agent["api_key"].get_ref<const std::string&>();
        bool plain = key.size() >= 12 && std::all_of(key.begin(), key.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '-' || c == '_';
        });
        std::size_t first = text.find(key);
        if (plain && first != std::string_view::npos &&
            text.find(key, first + 1) == std::string_view::npos) {
            keys.push_back(key);
        }
    }
    return keys;
}

/// The bytes of the database and its write-ahead log.
std::string database_bytes(const fs::path& dir) {
    std::string bytes;
    for (const char* name : {"config.db", "config.db-wal"}) {
        std::ifstream in(dir / name, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static unsigned long long round = 0;
    const fs::path dir = fuzz::temp_store() / ("import-" + std::to_string(round++));
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path legacy = dir / "config.json";
    {
        std::ofstream out(legacy, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    store::use_config_path(legacy);
    bool imported = true;
    try {
        read_back();
    } catch (const store::StoreError& e) {
        imported = false;
        std::string what = e.what();
        fuzz::check(what.starts_with("legacy config.json: "), "an import failure of another kind");
    }
    if (imported) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        const std::string bytes = database_bytes(dir);
        for (const std::string& key : clear_keys(text)) {
            fuzz::check(bytes.find(key) == std::string::npos,
                        "an imported provider key is stored in clear");
        }
    }
    if (!imported) {
        // A refused import leaves the legacy file in place and an empty store that still opens
        // once the file is gone.
        fuzz::check(fs::exists(legacy), "a refused import removed the legacy file");
        fs::remove(legacy, ec);
        read_back();
        fuzz::check(store::list_agents().empty(), "a refused import left agents behind");
    }
    // Back to the base store before the folder goes: a connection is closed when this thread next
    // uses the store while its file still exists (one to a vanished file is kept open for good).
    store::use_config_path(fuzz::temp_store() / "config.json");
    (void)store::get_settings();
    fs::remove_all(dir, ec);
    return 0;
}
