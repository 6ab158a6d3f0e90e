// The custom pricing map, its cache and the version counter shared by both processes.
#include "charge.hpp"
#include "raw_db.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"
#include "worker.hpp"

using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::RawDb;
using tollvane::test::StoreTest;

namespace {

// Reads the counter through a connection of its own, so a test sees what is stored in the file and
// not what the store holds in memory. An absent row gives "none", which keeps it apart from a row
// holding an empty text.
std::string version_row() {
    RawDb raw(db_path());
    auto rows = raw.rows("SELECT value FROM meta WHERE key = 'pricing_version'");
    return rows.empty() ? "none" : rows[0][0];
}

}  // namespace

TEST_F(StoreTest, FirstLookupCachesTheEmptyMap) {
    auto first = get_custom_pricing();
    EXPECT_EQ(*first, json::object());
    EXPECT_EQ(get_custom_pricing().get(), first.get());  // the same cached object
    // A lookup alone writes no counter row; the first save creates it.
    EXPECT_EQ(version_row(), "none");
}

TEST_F(StoreTest, SavesRaiseTheVersion) {
    save_custom_pricing({{"gpt-4o", {0.0025, 0.01}}, {"claude", {"0.003", "0.015"}}});
    // With no row yet the count starts from zero, so the first save stores 1.
    EXPECT_EQ(version_row(), "1");
    auto p = get_custom_pricing();
    EXPECT_EQ((*p)["gpt-4o"][1], 0.01);
    EXPECT_EQ((*p)["claude"][0], "0.003");
    save_custom_pricing({{"gpt-4o", {1, 2}}});
    EXPECT_EQ(version_row(), "2");
    EXPECT_FALSE(get_custom_pricing()->contains("claude"));  // the whole map is replaced
    save_custom_pricing(json::object());
    EXPECT_EQ(*get_custom_pricing(), json::object());
}

TEST_F(StoreTest, OtherSavesLeaveTheCacheAlone) {
    save_custom_pricing({{"m", {1, 2}}});
    auto cached = get_custom_pricing();
    auto a = create_agent("a", "openai", "sk", 10);
    update_agent(a["id"], {{"name", "b"}});
    record_request(test::charge(a["id"], 1.0));
    set_global_cap(5);
    EXPECT_EQ(version_row(), "1");
    // Comparing addresses instead of contents also catches a reload that happens to yield an equal
    // map.
    EXPECT_EQ(get_custom_pricing().get(), cached.get());
}

// The counter as another program may have left it: white space around a number is read past, an
// unreadable counter counts as zero.
TEST_F(StoreTest, CounterTextIsReadAsANumberOrZero) {
    // Each pair is the stored text and the counter expected after one save: "\t12\n" reads as 12
    // and becomes 13, while "7x" has a trailing letter, counts as 0 and becomes 1.
    const std::pair<const char*, const char*> cases[] = {
        {"seven", "1"}, {"", "1"},        {"7x", "1"}, {"7", "8"},
        {" 7 ", "8"},   {"\t12\n", "13"}, {"+3", "4"}, {"\v\f5\r", "6"}};
    // Opening the store first creates the meta table that the raw INSERT below needs.
    get_settings();
    for (const auto& [stored, next] : cases) {
        {
            RawDb raw(db_path());
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(raw.handle(),
                               "INSERT OR REPLACE INTO meta VALUES ('pricing_version', ?)", -1, &s,
                               nullptr);
            // SQLITE_STATIC makes SQLite keep the pointer without copying; the string literal
            // outlives the statement.
            sqlite3_bind_text(s, 1, stored, -1, SQLITE_STATIC);
            EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
            sqlite3_finalize(s);
        }
        save_custom_pricing({{"m", {1, 2}}});
        EXPECT_EQ(version_row(), next) << "stored '" << stored << "'";
    }
}

TEST_F(StoreTest, FailedSaveKeepsMapCounterAndCache) {
    save_custom_pricing({{"m", {1, 2}}});
    auto cached = get_custom_pricing();
    // The save runs inside the outer section, so the exception that leaves it undoes the new map
    // and the counter's step to 2 together.
    EXPECT_THROW(tollvane::store::detail::locked([] {
                     save_custom_pricing({{"m", {9, 9}}});
                     throw StoreError("later failure in the same section", -1);
                 }),
                 StoreError);
    EXPECT_EQ(version_row(), "1");
    EXPECT_EQ((*get_custom_pricing())["m"][0], 1);
}

TEST_F(StoreTest, SaveInTheOtherProcessIsUsedByTheNextLookup) {
    // Saves [0,0], [1,1] and [2,2], leaving the counter at 3; the worker's save then makes it 4.
    for (int i = 0; i < 3; ++i) save_custom_pricing({{"m", {i, i}}});
    auto cached = get_custom_pricing();
    EXPECT_EQ((*cached)["m"][0], 2);
    auto [rc, out] = test::run_worker(
        {store_.config_json().string(), "save-prices", R"({"m": [4, 4], "new": [1, 1]})"});
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(version_row(), "4");
    auto now = get_custom_pricing();
    EXPECT_EQ((*now)["m"][0], 4);
    EXPECT_TRUE(now->contains("new"));
    EXPECT_EQ((*cached)["m"][0], 2);  // what callers already hold never changes under them

    // The opposite direction: the worker must print this process's map alone, without "m" or "new"
    // from its own earlier save.
    save_custom_pricing({{"mine", {5, 5}}});
    auto [rc2, out2] = test::run_worker({store_.config_json().string(), "get-prices"});
    EXPECT_EQ(out2, "{\"mine\":[5,5]}\n");
}
