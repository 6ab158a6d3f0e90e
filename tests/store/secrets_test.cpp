// Protected provider keys: the stored form, keys in clear, and values that cannot be opened.
#include "store/secrets.hpp"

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
