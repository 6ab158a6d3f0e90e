// The store's commits gather their write-ahead log writes into a few large ones. Whatever a
// commit's shape, what reaches the file must be exactly what SQLite wrote: another connection
// reads it from the log at once, and after a crash (the log's index gone) SQLite recovers it from
// the log alone, checking every frame's checksum.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "raw_db.hpp"
#include "store/sqlite.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using tollvane::store::detail::Connection;
using tollvane::store::detail::Stmt;
using tollvane::store::detail::Transaction;
using tollvane::test::RawDb;

namespace {

struct CommitShape {
    const char* name;
    int rows;        // of about one page each
    int cache_size;  // pages the writer keeps in memory; a small cache spills before the commit
    int rewrites;    // times each row is written again in the same transaction
};

class GatheredLogWrites : public ::testing::TestWithParam<CommitShape> {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tollvane-wal-writes-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                GetParam().name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        db_ = dir_ / "config.db";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_, db_;
};

std::string fingerprint(RawDb& db) {
    return db.value(
        "SELECT count(*) || ':' || total(length(b)) || ':' || "
        "coalesce(group_concat(hex(substr(b, 1 + id * 7 % 3900, 6)), ''), '') "
        "FROM t ORDER BY id");
}

TEST_P(GatheredLogWrites, ACommitReachesTheLogExactlyAsWritten) {
    const CommitShape shape = GetParam();
    std::string expected;
    {
        Connection writer(db_.string());
        writer.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)");
        writer.exec(("PRAGMA cache_size=" + std::to_string(shape.cache_size)).c_str());
        // A reader of its own, open before the commit, as the other process would be.
        RawDb reader(db_);
        ASSERT_EQ(reader.value("SELECT count(*) FROM t"), "0");
        {
            Transaction tx(writer);
            for (int pass = 0; pass <= shape.rewrites; ++pass)
                for (int i = 0; i < shape.rows; ++i)
                    Stmt(writer, "INSERT OR REPLACE INTO t(id, b) VALUES(?, randomblob(3900))")
                        .bind(1, std::int64_t{i})
                        .run();
            tx.commit();
        }
        expected = fingerprint(reader);
        ASSERT_EQ(expected.substr(0, expected.find(':')), std::to_string(shape.rows));
        // Read back through the writer's own connection too (its cache and the log agree).
        {
            Stmt count(writer, "SELECT count(*) FROM t");
            ASSERT_TRUE(count.step());
            EXPECT_EQ(count.int64(0), shape.rows);
        }
        // Both leave the log as it is: nothing is copied into the database on closing.
        sqlite3_db_config(reader.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        writer.close(true);
    }
    ASSERT_GT(fs::file_size(fs::path(db_.string() + "-wal")), 0u);
    // As after a crash: without the index, SQLite rebuilds it from the log, and a frame whose
    // bytes or checksum are wrong ends the log there, losing the commit.
    fs::remove(db_.string() + "-shm");
    RawDb after(db_);
    EXPECT_EQ(fingerprint(after), expected);
    EXPECT_EQ(after.value("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GatheredLogWrites,
    ::testing::Values(CommitShape{"OnePage", 1, 2000, 0},
                      // Past one write's worth (64 KiB) and past what is gathered at once (1 MiB).
                      CommitShape{"SeveralWrites", 40, 2000, 0},
                      CommitShape{"PastTheGatheredLimit", 400, 2000, 0},
                      // Pages spilled to the log before the commit, then written again in place
                      // by it: writes that do not follow each other.
                      CommitShape{"SpilledAndRewritten", 200, 10, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
