// A second process on a store, for the tests that need two: store_worker <config.json> <command>
// [arguments]. Prints its results on standard output, one "key value" per line.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/system_paths.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"

using namespace tollvane;
using namespace tollvane::store;

namespace {

int usage() {
    std::cerr << "usage: store_worker <config.json> charge <agent> <n> <cost> [edit]\n"
                 "       store_worker <config.json> hold <seconds>\n"
                 "       store_worker <config.json> hold-until <go-file>\n"
                 "       store_worker <config.json> linger <go-file>\n"
                 "       store_worker <config.json> save-prices <json>\n"
                 "       store_worker <config.json> get-prices\n"
                 "       store_worker <config.json> list-agents\n"
                 "       store_worker <config.json> probe\n"
                 "       store_worker <config.json> full-disk <agent>\n"
                 "       store_worker <config.json> charge-loop <agent> <stop-file>\n"
                 "       store_worker <config.json> backup-loop\n"
                 "       store_worker <config.json> park\n";
    return 2;
}

// Charges `n` times; with "edit" it also renames the agent and saves prices along the way.
int charge(const std::string& agent, int n, double cost, bool edit) {
    // These count only the crossings reported to this process. With two workers on one store, the
    // test adds both outputs and expects a total of 1 for each.
    int agent_warned = 0, agent_blocked = 0, account_warned = 0, account_blocked = 0;
    for (int i = 0; i < n; ++i) {
        // The results of these reads are not used; they put lookups of the agent, the account and
        // the prices between one charge and the next.
        get_agent(agent);
        global_blocked();
        get_custom_pricing();
        get_custom_pricing();
        Charge c;
        c.agent_id = agent;
        c.model = "m";
        c.cost = cost;
        c.input_tokens = 1;
        c.output_tokens = 1;
        ChargeResult r = record_request(c);
        agent_warned += r.newly_warned;
        agent_blocked += r.newly_blocked;
        if (r.account_event == "warned") ++account_warned;
        if (r.account_event == "blocked") ++account_blocked;
        // With n = 2000 this renames at 0, 100, up to 1900, so the final name is "edited 1900".
        // The prices are saved at 0, 250, up to 1750: eight saves, the last one {"seq": [1750,
        // 1750]}. The two-process test checks these values, so changing either step means changing
        // it too.
        if (edit && i % 100 == 0) update_agent(agent, {{"name", "edited " + std::to_string(i)}});
        if (edit && i % 250 == 0) save_custom_pricing({{"seq", {i, i}}});
    }
    std::cout << "agent_warned " << agent_warned << "\nagent_blocked " << agent_blocked
              << "\naccount_warned " << account_warned << "\naccount_blocked " << account_blocked
              << "\n";
    return 0;
}

// Holds the store's write lock (one section) for `seconds`, or until `go` exists.
int hold(double seconds, const std::filesystem::path& go = {}) {
    detail::locked([&] {
        // Printed from inside the section, so whoever reads "held" knows the lock is taken; endl
        // flushes it at once even into a pipe.
        std::cout << "held" << std::endl;
        // The time starts once the lock is held, so waiting for the lock does not shorten the
        // hold.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // An empty `go` leaves the time as the only end. Otherwise whichever comes first ends the
        // hold, with the file looked for every 10 ms.
        while (std::chrono::steady_clock::now() < end &&
               (go.empty() || !std::filesystem::exists(go)))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    return 0;
}

// Opens this process's connections to the store (a section, and the snapshot reads), says "ready",
// leaves them idle until `go` exists, then adds an agent and lists the agents.
int linger(const std::filesystem::path& go) {
    list_agents();
    get_agent("none");
    get_settings();
    std::cout << "ready" << std::endl;
    for (int i = 0; i < 6000 && !std::filesystem::exists(go); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    create_agent("from worker", "openai", "sk-w", 1);
    std::string names;
    for (const auto& a : list_agents()) {
        names += a["name"].get<std::string>();
        names += ';';
    }
    std::cout << "agents " << names << "\n";
    return 0;
}

// Charges 0.01 at a time, as a proxy's calls do (the agent, the caps, the prices, then the
// charge), until `stop` exists. Prints the outcomes as runs ("o" a run of charges that succeeded,
// "f" of charges that failed), how often the store was restored, what the charges that succeeded
// after the last restore added, and what all that succeeded added.
int charge_loop(const std::string& agent, const std::filesystem::path& stop) {
    int restores = 0;
    double after = 0, total = 0;
    on_restore([&](const json&) {
        ++restores;  // on this thread, within the operation that met the damage
        after = 0;
    });
    std::cout << "charging" << std::endl;
    std::string runs;
    for (int i = 0; i < 1000000 && !std::filesystem::exists(stop); ++i) {
        char outcome = 'o';
        try {
            get_agent(agent);
            global_blocked();
            get_custom_pricing();
            Charge c;
            c.agent_id = agent;
            c.model = "m";
            c.cost = 0.01;
            record_request(c);
            if (restores > 0) after += c.cost;
            total += c.cost;
        } catch (const StoreError&) {
            outcome = 'f';
        }
        if (runs.empty() || runs.back() != outcome) runs += outcome;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::cout << "runs " << runs << "\nrestores " << restores << "\nspent_after_restore " << after
              << "\nspent " << total << "\n";
    return 0;
}

// Makes backups one after the other, each a second later by the clock, until killed.
int backup_loop() {
    ClockPin clock(now());
    for (int i = 0;; ++i) {
        clock.set(SystemTime(now() + std::chrono::seconds(1)));
        const auto made = detail::make_backup(db_path());
        if (i == 0) std::cout << "made " << made.filename().string() << std::endl;
    }
}

#ifndef _WIN32
// Charges under a file-size limit until a charge fails, then lifts the limit and reports what the
// failed charge left behind. Windows has no per-process file-size limit.
int full_disk(const std::string& agent) {
    std::signal(SIGXFSZ, SIG_IGN);
    probe_write();
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    rlimit tight = lim;
    // Room for a few dozen charges beyond what the files hold now.
    std::error_code ec;
    auto db_size = std::filesystem::file_size(db_path(), ec);
    auto wal = db_path();
    wal += "-wal";
    auto wal_size = std::filesystem::file_size(wal, ec);
    if (ec) wal_size = 0;
    tight.rlim_cur = std::max<rlim_t>(db_size, wal_size) + 128 * 1024;
    std::int64_t before_logs = count_logs();
    double before_spent = get_agent(agent)->value("spent_usd", 0.0);
    setrlimit(RLIMIT_FSIZE, &tight);
    int ok = 0;
    int code = 0;
    std::string padding(2000, 'x');
    for (int i = 0; i < 100000; ++i) {
        Charge c;
        c.agent_id = agent;
        c.model = "model-" + padding;
        c.cost = 0.5;
        try {
            record_request(c);
            ++ok;
        } catch (const StoreError& e) {
            code = e.code();
            break;
        }
    }
    bool probe_failed = false;
    try {
        probe_write();
    } catch (const StoreError&) {
        probe_failed = true;
    }
    setrlimit(RLIMIT_FSIZE, &lim);
    bool probe_ok_after = true;
    try {
        probe_write();
    } catch (const StoreError&) {
        probe_ok_after = false;
    }
    std::cout << "charged " << ok << "\nerror_code " << code << "\nprobe_failed " << probe_failed
              << "\nprobe_ok_after " << probe_ok_after << "\nlogs_added "
              << count_logs() - before_logs << "\nspent_added "
              << get_agent(agent)->value("spent_usd", 0.0) - before_spent << "\n";
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // lines end in \n, as the tests read them
#endif
    if (argc < 3) return usage();
    if (std::string(argv[1]) != "-") use_config_path(argv[1]);
    std::string cmd = argv[2];
    try {
        if (cmd == "print-dir") {
            std::cout << config_dir().string() << "\n";
            return 0;
        }
        if (cmd == "park") {
            // Sets the store aside whatever its state, as a process that met damage does.
            get_settings();
            const auto store_lock = detail::hold_store_lock();
            const bool moved = detail::quarantine_corrupt();
            std::cout << "parked " << moved << "\n";
            return moved ? 0 : 1;
        }
        if (cmd == "charge-loop" && argc >= 5) return charge_loop(argv[3], path_from_utf8(argv[4]));
        if (cmd == "backup-loop") return backup_loop();
        if (cmd == "charge" && argc >= 6)
            return charge(argv[3], std::atoi(argv[4]), std::atof(argv[5]),
                          argc >= 7 && std::string(argv[6]) == "edit");
        if (cmd == "hold" && argc >= 4) return hold(std::atof(argv[3]));
        if (cmd == "hold-until" && argc >= 4) return hold(60, path_from_utf8(argv[3]));
        if (cmd == "linger" && argc >= 4) return linger(path_from_utf8(argv[3]));
        if (cmd == "save-prices" && argc >= 4) {
            save_custom_pricing(json::parse(argv[3]));
            std::cout << "saved\n";
            return 0;
        }
        if (cmd == "get-prices") {
            std::cout << get_custom_pricing()->dump() << "\n";
            return 0;
        }
        if (cmd == "list-agents") {
            std::cout << list_agents().size() << "\n";
            return 0;
        }
        if (cmd == "create-agent") {
            std::cout << create_agent("worker", "openai", "sk-worker", 5)["id"].get<std::string>()
                      << "\n";
            return 0;
        }
        if (cmd == "probe") {
            probe_write();
            std::cout << "ok\n";
            return 0;
        }
#ifndef _WIN32
        if (cmd == "full-disk" && argc >= 4) return full_disk(argv[3]);
#endif
    } catch (const StoreError& e) {
        std::cout << "store_error " << e.code() << " " << e.what() << "\n";
        return 1;
    }
    return usage();
}
