// Protected provider keys: the stored form, keys in clear, and values that cannot be opened.
#include "store/secrets.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdlib>
#include <fstream>

#include "store/storage.hpp"
#include "store_fixture.hpp"

using namespace tollvane::store;
using tollvane::test::StoreTest;

TEST_F(StoreTest, ProtectRoundTrips) {
    const std::string keys[] = {"sk-abc", "", std::string(4096, 'k'), "ключ-\xF0\x9F\x94\x91"};
    for (const auto& key : keys) {
        std::string stored = protect(key);
        EXPECT_TRUE(is_protected(stored));
        EXPECT_EQ(stored.find(key.empty() ? "\x01" : key), std::string::npos);
        EXPECT_EQ(unprotect(stored), key);
        EXPECT_NE(protect(key), stored);  // a fresh nonce each time
    }
}

TEST_F(StoreTest, UnprotectLeavesOtherValuesAsTheyAre) {
    std::string stored = protect("sk-abc");
    std::string tampered = stored;
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    const std::string cases[] = {"sk-in-clear", "tvenc1:", "tvenc1:not base64!", "tvenc1:AAAA",
                                 tampered};
    for (const auto& v : cases) EXPECT_EQ(unprotect(v), v);
    EXPECT_EQ(protect(stored), stored);  // already protected: kept, never wrapped twice
}

#ifdef _WIN32
// DPAPI for the current user: no key of Tollvane's own, nothing beside the store to read.
TEST_F(StoreTest, KeysAreProtectedWithDpapi) {
    const std::string stored = protect("sk-abc");
    EXPECT_TRUE(stored.starts_with(DPAPI_PREFIX)) << stored;
    EXPECT_EQ(unprotect(stored), "sk-abc");
    tollvane::test::TempStore other;  // another store folder: the same user opens it
    EXPECT_EQ(unprotect(stored), "sk-abc");
    EXPECT_FALSE(std::filesystem::exists(store_.dir() / "master.key"));
}
#else
// The master key of Linux: per store folder, in the Secret Service or a key file.
TEST_F(StoreTest, ValueFromAnotherMasterKeyIsKeptUnchanged) {
    std::string stored = protect("sk-abc");
    tollvane::test::TempStore other;  // another store folder, another key file
    EXPECT_EQ(unprotect(stored), stored);
    EXPECT_EQ(unprotect(protect("sk-xyz")), "sk-xyz");
}

TEST_F(StoreTest, DamagedKeyFileIsAnError) {
    std::ofstream(store_.dir() / "master.key") << "short";
    EXPECT_THROW(protect("sk"), StoreError);
}

namespace {

// Runs the worker with DBUS_SESSION_BUS_ADDRESS set; returns its exit status.
int create_agent_with_bus(const std::string& config_json, const std::string& address) {
    std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + address + "' " STORE_WORKER " '" +
                      config_json + "' create-agent > /dev/null";
    return std::system(cmd.c_str());
}

}  // namespace

TEST_F(StoreTest, SessionWithoutSecretServiceUsesTheKeyFile) {
    // A real session bus of our own, on which no Secret Service runs.
    std::string bus_dir = store_.dir().string();
    std::string address = "unix:path=" + bus_dir + "/bus";
    std::string cmd = "dbus-daemon --session --fork --print-pid --address='" + address + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    bool started = fgets(buf, sizeof buf, p) != nullptr;
    ::pclose(p);
    if (!started) GTEST_SKIP() << "dbus-daemon cannot start here";
    struct StopBus {
        pid_t pid;
        ~StopBus() {
            if (pid > 0) ::kill(pid, SIGTERM);
        }
    } bus{static_cast<pid_t>(std::atol(buf))};

    EXPECT_EQ(create_agent_with_bus(store_.config_json().string(), address), 0);
    EXPECT_TRUE(std::filesystem::exists(store_.dir() / "master.key"));

    // A bus address nobody listens on: the same.
    tollvane::test::TempStore other;
    EXPECT_EQ(create_agent_with_bus(other.config_json().string(),
                                    "unix:path=" + other.dir().string() + "/nobody"),
              0);
    EXPECT_TRUE(std::filesystem::exists(other.dir() / "master.key"));
}
#endif
