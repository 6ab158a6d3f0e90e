// The views of the write-ahead log's index: however many threads read through snapshots, and
// however often the index file is made anew, the process holds one descriptor and one mapping per
// index file it has seen, not one per thread and file.
#include <algorithm>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/files.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>
#endif

namespace fs = std::filesystem;
using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::TempStore;

namespace {

constexpr const char* INDEX_NAME = "config.db-shm";

/// How many mappings of a store's index file (any config.db-shm, still there or deleted since)
/// this process holds.
int index_mappings() {
    int n = 0;
#ifdef _WIN32
    MEMORY_BASIC_INFORMATION info{};
    for (auto* p = static_cast<char*>(nullptr);
         ::VirtualQuery(p, &info, sizeof info) == sizeof info;
         p = static_cast<char*>(info.BaseAddress) + info.RegionSize) {
        wchar_t name[MAX_PATH * 2];
        if (info.Type == MEM_MAPPED && info.BaseAddress == info.AllocationBase &&
            ::GetMappedFileNameW(::GetCurrentProcess(), info.BaseAddress, name, MAX_PATH * 2) &&
            std::wstring(name).find(L"config.db-shm") != std::wstring::npos)
            ++n;
    }
#else
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(INDEX_NAME) != std::string::npos) ++n;
#endif
    return n;
}

/// How many of this process's descriptors are open on a store's index file; nothing where they
/// cannot be listed (on Windows the views are what would grow).
std::optional<int> index_descriptors() {
#ifdef __linux__
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).string();
        if (!link_ec && target.find(INDEX_NAME) != std::string::npos) ++n;
    }
    return n;
#else
    return std::nullopt;
#endif
}

/// The identity of the index file of the database at `db`, when there is one.
std::optional<detail::FileId> index_file(const fs::path& db) {
    fs::path shm = db;
    shm += "-shm";
    return detail::file_id(shm);
}

/// What each reading thread does in a round: the reads of the request path (agent, settings,
/// prices, all from the snapshot) and the room check made before a call is forwarded.
void read_like_a_request(const std::string& agent_id, double expected_limit, int& wrong) {
    for (int i = 0; i < 20; ++i) {
        auto agent = get_agent(agent_id);
        if (!agent || agent->value("limit_usd", -1.0) != expected_limit) ++wrong;
        get_settings();
        get_custom_pricing();
    }
    ensure_charge_room();
}

}  // namespace

// Several threads read two stores in turn; each time every thread has left a store, its last
// connection removes the index file, and the next round makes a new one. The old views mapped the
// index again in every thread at every change of file: threads x rounds descriptors and mappings.
TEST(WalIndexViews, OneMappingPerIndexFileHoweverManyThreadsRead) {
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 24;
    TempStore first, second;
    const TempStore* stores[2] = {&first, &second};
    std::string ids[2];
    for (int s = 0; s < 2; ++s) {
        use_config_path(stores[s]->config_json());
        ids[s] = create_agent("reader", "openai", "sk-test", 1.0)["id"].get<std::string>();
    }

    std::barrier sync(THREADS + 1);
    std::vector<int> wrong(THREADS, 0);
    double limit = 1.0;
    int round = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < THREADS; ++t) {
        readers.emplace_back([&, t] {
            for (;;) {
                sync.arrive_and_wait();  // the round is set up
                if (round == ROUNDS + 1) return;
                read_like_a_request(ids[round % 2], limit, wrong[t]);
                sync.arrive_and_wait();  // every thread has read
            }
        });
    }

    std::vector<detail::FileId> files;
    int mappings_before = 0;
    std::optional<int> descriptors_before;
    for (round = 0; round <= ROUNDS; ++round) {
        const TempStore& store = *stores[round % 2];
        use_config_path(store.config_json());
        limit = 1.0 + round;
        update_agent(ids[round % 2], {{"limit_usd", limit}});
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        if (auto id = index_file(store.db());
            id && std::find(files.begin(), files.end(), *id) == files.end())
            files.push_back(*id);
        if (round == 0) {
            // Every thread holds its view of the first index now.
            mappings_before = index_mappings();
            descriptors_before = index_descriptors();
        }
    }
    sync.arrive_and_wait();
    for (auto& r : readers) r.join();

    const int new_files = static_cast<int>(files.size()) - 1;
    const int mappings_after = index_mappings();
    const auto descriptors_after = index_descriptors();
    std::printf("index files %zu; mappings %d -> %d; descriptors %d -> %d\n", files.size(),
                mappings_before, mappings_after, descriptors_before.value_or(-1),
                descriptors_after.value_or(-1));
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t << " read stale";
    // Besides one of each per index file, SQLite's own of the index in use.
    EXPECT_LE(mappings_after - mappings_before, new_files + 2);
    if (descriptors_after) {
        EXPECT_LE(*descriptors_after - *descriptors_before, new_files + 2);
    }
}

// Threads that come and go (a pool that renews its workers) read one store: each new thread's
// view is the mapping the process already holds.
TEST(WalIndexViews, ThreadsThatComeAndGoAddNoMapping) {
    TempStore store;
    const std::string id =
        create_agent("reader", "openai", "sk-test", 2.0)["id"].get<std::string>();
    int wrong = 0;
    read_like_a_request(id, 2.0, wrong);
    const int mappings_before = index_mappings();
    const auto descriptors_before = index_descriptors();
    for (int i = 0; i < 40; ++i) {
        int wrong_here = 0;
        std::thread([&] { read_like_a_request(id, 2.0, wrong_here); }).join();
        wrong += wrong_here;
    }
    const int mappings_after = index_mappings();
    const auto descriptors_after = index_descriptors();
    std::printf("mappings %d -> %d; descriptors %d -> %d\n", mappings_before, mappings_after,
                descriptors_before.value_or(-1), descriptors_after.value_or(-1));
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(mappings_after, mappings_before + 1);
    if (descriptors_after) {
        EXPECT_LE(*descriptors_after, *descriptors_before + 1);
    }
}
