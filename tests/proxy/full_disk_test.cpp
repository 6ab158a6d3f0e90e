// A full disk under the real proxy: the store lives on a small file system of its own, which the
// test fills and frees while tools call the proxy in front of the provider stand-in. No call may
// reach the provider while its charge could not be written, the user hears of it once, and the
// proxy resumes by itself when space returns.
//
// As root the file system is a real tmpfs, mounted in a private mount namespace that this process
// enters before it starts any thread, so the mount is seen by every thread of the test and by
// nothing else, and vanishes with the process however the test ends. Without the rights for that,
// a file-size limit stops the store's files from growing instead.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "core_http.hpp"
#include "proxy/metering.hpp"
#include "proxy/proxy_server.hpp"
#include "store/storage.hpp"

using core_test::Response;
using tollvane::json;
using tollvane::test::FakeProvider;
using tollvane::test::Reply;
namespace fs = std::filesystem;
namespace proxy = tollvane::proxy;
namespace store = tollvane::store;

namespace {

bool g_private_mounts = false;

bool enter_private_mount_namespace() {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Mounts made from here on must not propagate back to the machine's namespace.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const std::pair<std::string, std::string> BEARER_HEADER = core_test::BEARER[0];
const std::string PLAIN = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})";
const std::string STREAMED =
    R"({"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"hi"}]})";

/// Runs SQL on the store's database through a connection of the test's own; returns the first
/// column of the first row.
std::string sql(const fs::path& db, const std::string& statement) {
    sqlite3* con = nullptr;
    sqlite3_open(db.c_str(), &con);
    sqlite3_busy_timeout(con, 10000);
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(con, statement.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW && sqlite3_column_text(s, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            out = std::string("error: ") + sqlite3_errmsg(con);
    } else {
        out = std::string("error: ") + sqlite3_errmsg(con);
    }
    sqlite3_finalize(s);
    sqlite3_close(con);
    return out;
}

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

/// The store's own small file system, or the file-size limit that stands in for one.
class SmallDisk {
  public:
    SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
        if (g_private_mounts)
            mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                               ("size=" + size + ",mode=0700").c_str()) == 0;
        if (!mounted_) {
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing us
            ::getrlimit(RLIMIT_FSIZE, &saved_);
        }
    }
    ~SmallDisk() {
        free_space();
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);  // the store's connections stay open
    }
    bool is_tmpfs() const { return mounted_; }

    /// Leaves no free space: fills the file system, or lets no file of the store grow.
    void fill(const fs::path& db) {
        if (!mounted_) {
            fs::path wal = db;
            wal += "-wal";
            rlimit tight = saved_;
            tight.rlim_cur = std::max(size_of(db), size_of(wal));
            ::setrlimit(RLIMIT_FSIZE, &tight);
            return;
        }
        std::FILE* f = std::fopen((dir_ / "filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        EXPECT_EQ(errno, ENOSPC);
        std::fclose(f);
    }
    void free_space() {
        if (mounted_) {
            std::error_code ec;
            fs::remove(dir_ / "filler", ec);
        } else {
            ::setrlimit(RLIMIT_FSIZE, &saved_);
        }
    }

  private:
    fs::path dir_;
    bool mounted_ = false;
    rlimit saved_{};
};

class FullDiskTest : public core_test::ProxyTest {
  protected:
    void SetUp() override {
        disk_ = std::make_unique<SmallDisk>(store_.dir(), volume_size());
        RecordProperty("small_disk", disk_->is_tmpfs() ? "tmpfs" : "file-size limit");
        proxy::mark_metering_ok();
        proxy::set_notify([this](const std::string& title, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex_);
            notes_.push_back(title);
        });
        core_test::ProxyTest::SetUp();
    }
    void TearDown() override {
        core_test::ProxyTest::TearDown();
        proxy::set_notify(nullptr);
        proxy::mark_metering_ok();
        disk_.reset();
    }
    std::vector<std::string> notes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }
    fs::path wal() const { return store_.dir() / "config.db-wal"; }
    /// Copies the log into the database and empties it, as a checkpoint does.
    void checkpoint() {
        EXPECT_EQ(sql(store_.db(), "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
        EXPECT_EQ(size_of(wal()), 0u);
    }
    double spent(const std::string& id) { return agent(id)["spent_usd"].get<double>(); }
    virtual std::string volume_size() const { return "16m"; }

    std::unique_ptr<SmallDisk> disk_;
    std::mutex mutex_;
    std::vector<std::string> notes_;
};

TEST_F(FullDiskTest, NoCallGoesOutWhileItsChargeCannotBeWrittenAndMeteringResumesByItself) {
    std::cout << "small disk: " << (disk_->is_tmpfs() ? "tmpfs" : "file-size limit") << "\n";
    const std::string id = make_agent("openai", 1000.0);
    for (const std::string& body : {PLAIN, STREAMED, PLAIN}) ASSERT_EQ(chat(id, body).status, 200u);
    const std::size_t logged = logs(id).size();
    const double spent_before = spent(id);
    ASSERT_EQ(logged, 3u);
    ASSERT_GT(spent_before, 0.0);

    checkpoint();
    disk_->fill(store_.db());
    const std::size_t forwarded = provider_.request_count();
    const std::pair<std::string, std::string> calls[] = {
        {"chat/completions", PLAIN},
        {"chat/completions", STREAMED},
        {"responses", R"({"model":"gpt-4o-mini","input":"hi"})"},
        {"responses", R"({"model":"gpt-4o-mini","input":"hi","stream":true})"},
        {"embeddings", R"({"model":"text-embedding-3-small","input":"hi"})"},
        {"chat/completions", PLAIN},
    };
    for (const auto& [route, body] : calls) {
        Response r =
            core_test::request(port(), "POST", "/proxy/" + id + "/v1/" + route,
                               {BEARER_HEADER, {"Content-Type", "application/json"}}, body);
        ASSERT_EQ(r.status, 503u) << route << ": " << r.body;
        EXPECT_EQ(r.json()["error"]["code"], "metering_unavailable");
        std::string message = r.json()["error"]["message"].get<std::string>();
        EXPECT_EQ(message.rfind("Tollvane can't record spend, so it won't forward requests", 0),
                  0u);
        EXPECT_NE(message.find("(StoreError: "), std::string::npos) << message;
    }
    EXPECT_EQ(provider_.request_count(), forwarded) << "a call reached the provider";
    EXPECT_EQ(notes(), std::vector<std::string>{"Tollvane stopped metering"});

    disk_->free_space();
    Response plain = chat(id, PLAIN);
    ASSERT_EQ(plain.status, 200u) << plain.body;
    Response streamed = chat(id, STREAMED);
    ASSERT_EQ(streamed.status, 200u) << streamed.body;
    EXPECT_EQ(provider_.request_count(), forwarded + 2);
    json entries = logs(id);
    ASSERT_EQ(entries.size(), logged + 2);  // the refusals left nothing
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(entries[i]["status"], "success");
        EXPECT_GT(entries[i]["cost"].get<double>(), 0.0);
    }
    EXPECT_NEAR(spent(id),
                spent_before + entries[0]["cost"].get<double>() + entries[1]["cost"].get<double>(),
                1e-9);
    EXPECT_EQ(notes().size(), 1u);
    EXPECT_EQ(sql(store_.db(), "PRAGMA integrity_check"), "ok");
}

// Space that a call was let through with stays its own: calls running while the disk fills up are
// charged, a dozen at once, and so is every later call answered before the gate shuts.
TEST_F(FullDiskTest, CallsLetThroughBeforeTheDiskFilledAreCharged) {
    const std::string id = make_agent("openai", 1000.0);
    ASSERT_EQ(chat(id, PLAIN).status, 200u);
    constexpr int in_flight = 12;
    provider_.close_gate();
    for (int i = 0; i < in_flight; ++i) {
        Reply held = FakeProvider::chat_json(tollvane::test::usage_of(40, 60));
        held.hold_before_head = true;
        provider_.script("/v1/chat/completions", held);
    }
    std::vector<Response> answers(in_flight);
    std::vector<std::thread> tools;
    for (int i = 0; i < in_flight; ++i)
        tools.emplace_back([&, i] { answers[i] = chat(id, PLAIN); });
    const bool all_held = provider_.wait_for_held(in_flight);
    if (all_held) disk_->fill(store_.db());
    provider_.release();
    for (auto& t : tools) t.join();
    ASSERT_TRUE(all_held);
    for (const auto& a : answers) EXPECT_EQ(a.status, 200u);
    ASSERT_EQ(logs(id).size(), 1u + in_flight) << "a call the tool saw answered was not charged";

    int answered = in_flight;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        Response r = chat(id, i % 2 ? STREAMED : PLAIN);
        if (r.status == 200u)
            ++answered;
        else
            refused = r.status == 503u;
    }
    EXPECT_TRUE(refused) << "the gate never shut on a full disk";
    json entries = logs(id);
    ASSERT_EQ(static_cast<int>(entries.size()), 1 + answered);
    double sum = 0;
    for (const auto& e : entries) sum += e["cost"].get<double>();
    EXPECT_NEAR(spent(id), sum, 1e-9);
    EXPECT_EQ(notes(), std::vector<std::string>{"Tollvane stopped metering"});

    disk_->free_space();
    EXPECT_EQ(chat(id, PLAIN).status, 200u);
    EXPECT_EQ(logs(id).size(), entries.size() + 1);
}

/// The message of a refusal for want of metering.
std::string refusal_message(const Response& r) {
    EXPECT_EQ(r.json()["error"]["code"], "metering_unavailable");
    return r.json()["error"]["message"].get<std::string>();
}

// The smallest volumes the store starts on: once the filler is gone, the probe asks only for the
// room the calls under way need (a few hundred KB), not for the ample room it makes where the disk
// has it, and the refusal says how much free space it waits for.
class SmallVolumeTest : public FullDiskTest, public ::testing::WithParamInterface<const char*> {
  protected:
    std::string volume_size() const override { return GetParam(); }
};

TEST_P(SmallVolumeTest, MeteringResumesOnceTheFreedSpaceHoldsTheNextCharges) {
    if (!disk_->is_tmpfs()) GTEST_SKIP() << "needs a volume of its own (root)";
    const std::string id = make_agent("openai", 1000.0);
    ASSERT_EQ(chat(id, PLAIN).status, 200u);
    checkpoint();
    disk_->fill(store_.db());
    const std::size_t forwarded = provider_.request_count();
    Response refused = chat(id, PLAIN);
    ASSERT_EQ(refused.status, 503u) << refused.body;
    const std::string message = refusal_message(refused);
    EXPECT_NE(message.find(" KB of free disk space beside "), std::string::npos) << message;
    EXPECT_EQ(provider_.request_count(), forwarded);

    disk_->free_space();
    for (const std::string& body : {PLAIN, STREAMED, PLAIN}) {
        Response r = chat(id, body);
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    EXPECT_EQ(logs(id).size(), 4u);
    EXPECT_EQ(sql(store_.db(), "PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Volumes, SmallVolumeTest, ::testing::Values("1m", "2m"));

// A store on a file system mounted read-only, with and without the log's files beside it (without
// them SQLite cannot open it at all; with them it opens it read-only): the first call of the
// process is refused, not let out uncharged, and once the file system is writable again the
// calls go through without a restart (a connection SQLite opened read-only is opened again).
TEST_F(FullDiskTest, AReadOnlyStoreRefusesTheFirstCallAndResumesOnceWritable) {
    if (!disk_->is_tmpfs()) GTEST_SKIP() << "needs mounts of its own (root)";
    const std::string id = make_agent("openai", 1000.0);
    checkpoint();
    std::size_t forwarded = provider_.request_count();
    for (const bool with_log_files : {false, true}) {
        SCOPED_TRACE(with_log_files ? "with the log's files" : "without the log's files");
        // The store's files under a read-only view of their own, which no connection has opened.
        const std::string name = with_log_files ? "with" : "without";
        const fs::path files = store_.dir() / ("files-" + name), view = store_.dir() / name;
        fs::create_directories(files);
        fs::create_directories(view);
        for (const char* file : {"config.db", "master.key", "config.db-wal", "config.db-shm"}) {
            if (!with_log_files && std::string(file).find('-') != std::string::npos) continue;
            fs::copy_file(store_.dir() / file, files / file);
        }
        ASSERT_EQ(::mount(files.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        ASSERT_EQ(
            ::mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        store::use_config_path(view / "config.json");

        for (const std::string& body : {PLAIN, STREAMED}) {
            Response r = chat(id, body);
            EXPECT_TRUE(r.status == 503u || r.status == 500u) << r.status << " " << r.body;
        }
        EXPECT_EQ(provider_.request_count(), forwarded) << "a call went out uncharged";

        ASSERT_EQ(::mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0)
            << std::strerror(errno);
        for (const std::string& body : {PLAIN, STREAMED}) {
            Response r = chat(id, body);
            EXPECT_EQ(r.status, 200u) << r.body;
        }
        forwarded += 2;
        EXPECT_EQ(provider_.request_count(), forwarded);
        EXPECT_EQ(sql(view / "config.db", "SELECT count(*) FROM logs"), "2");
        store::use_config_path(store_.config_json());
        ::umount2(view.c_str(), MNT_DETACH);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread started later shares the namespace.
    g_private_mounts = enter_private_mount_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
