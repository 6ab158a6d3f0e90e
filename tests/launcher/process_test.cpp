// Child processes started through the process seam (real programs: sh, sleep): how they end, what
// they inherit, ending them by request and by force, and the temporary paths.
#include "launcher/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "test_support.hpp"

namespace tollvane::launcher {
namespace {

using ltest::eventually;
using ltest::TempDir;

ChildProcess shell(const std::string& script) {
    return ChildProcess::start("/bin/sh", {"-c", script});
}

struct EndCase {
    const char* script;
    bool signalled;
    int code;
    bool normal;
};

TEST(ChildProcess, HowTheChildEndedIsReported) {
    const EndCase cases[] = {
        {"exit 0", false, 0, true},
        {"exit 3", false, 3, false},
        {"kill -TERM $$", true, SIGTERM, true},
        {"kill -HUP $$", true, SIGHUP, true},
        {"kill -KILL $$", true, SIGKILL, false},
        {"kill -SEGV $$", true, SIGSEGV, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child = shell(c.script);
        const auto how = child.wait();
        ASSERT_TRUE(how.has_value());
        EXPECT_EQ(how->signalled, c.signalled);
        EXPECT_EQ(how->code, c.code);
        EXPECT_EQ(how->normal(), c.normal);
        EXPECT_EQ(child.wait(std::chrono::milliseconds(0)), how) << "asked again, the same answer";
    }
    EXPECT_EQ(ChildExit({false, 3}).describe(), "exit status 3");
    EXPECT_EQ(ChildExit({true, 9}).describe(), "signal 9");
}

TEST(ChildProcess, AProgramThatCannotRunIsAnError) {
    TempDir dir;
    const auto not_executable = dir / "plain-file";
    ltest::write_text(not_executable, "#!/bin/sh\n");
    for (const auto& program : {std::filesystem::path("/nonexistent/tollvane"), not_executable}) {
        SCOPED_TRACE(program.string());
        try {
            ChildProcess::start(program, {});
            ADD_FAILURE() << "started";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(program.string()), std::string::npos) << e.what();
        }
    }
}

// Every thread that waits sees the one end, whichever of them collected it.
TEST(ChildProcess, SeveralWaitersSeeTheSameEnd) {
    TempDir dir;
    const auto go = dir / "go";
    ChildProcess child = shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exit 7");
    std::optional<ChildExit> seen[3];
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i) {
        waiters[i] = std::thread([&, i] {
            ChildProcess copy = child;
            seen[i] = i == 2 ? copy.wait(std::chrono::seconds(30)) : copy.wait();
        });
    }
    ltest::write_text(go, "");
    for (auto& t : waiters) t.join();
    for (const auto& how : seen) {
        ASSERT_TRUE(how.has_value());
        EXPECT_EQ(how->code, 7);
    }
}

TEST(ChildProcess, WaitWithALimitAnswersNothingWhileTheChildRuns) {
    ChildProcess child = ChildProcess::start("/bin/sleep", {"30"});
    EXPECT_FALSE(child.wait(std::chrono::milliseconds(50)).has_value());
    child.terminate();
    const auto how = child.wait();
    ASSERT_TRUE(how.has_value());
    EXPECT_TRUE(how->signalled);
    EXPECT_EQ(how->code, SIGTERM);
    EXPECT_NO_THROW(child.terminate()) << "an ended child is left alone";
}

// stop() asks first and forces the end of a child that does not listen.
TEST(ChildProcess, StopForcesAChildThatIgnoresTheRequest) {
    TempDir dir;
    const auto ready = dir / "ready";
    ChildProcess child =
        shell("trap '' TERM; : > '" + ready.string() + "'; while :; do sleep 0.05; done");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
    child.stop(std::chrono::milliseconds(200));
    const auto how = child.wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(how.has_value()) << "stop() returns once the child has ended";
    EXPECT_TRUE(how->signalled);
    EXPECT_EQ(how->code, SIGKILL);
}

// The child gets the standard streams (output to the null device) and its end of the tie, no
// other file of this process, and the signal state of a fresh program.
TEST(ChildProcess, ChildInheritsOnlyTheStandardStreamsAndTheTie) {
    const int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &previous);
    ChildProcess child = ChildProcess::start("/bin/sleep", {"30"});
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // The child's program may have files of its own open by now (its locale data): what counts
    // is that nothing open here, beyond the standard streams, is open there but the tie.
    const auto open_files = [](const std::string& proc) {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec))
            files[fd.path().filename()] = std::filesystem::read_symlink(fd.path(), ec).string();
        return files;
    };
    const std::string proc = "/proc/" + std::to_string(child.id());
    std::set<std::string> here;
    for (const auto& [fd, target] : open_files("/proc/self")) here.insert(target);
    for (const auto& [fd, target] : open_files(proc)) {
        if (std::stoi(fd) > 3) {
            EXPECT_EQ(here.count(target), 0u) << "fd " << fd << " " << target;
        }
    }
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/1", ec), "/dev/null");
    const std::string tie = std::filesystem::read_symlink(proc + "/fd/3", ec).string();
    EXPECT_EQ(tie.rfind("pipe:", 0), 0u);
    EXPECT_EQ(here.count(tie), 1u) << "fd 3 is the tie to this process";
    const std::string status = ltest::read_text(proc + "/status");
    EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos)
        << "nothing blocked in the child:\n"
        << status;

    ::close(leaked);
    child.terminate();
    const auto how = child.wait();
    ASSERT_TRUE(how.has_value());
    EXPECT_EQ(how->code, SIGTERM) << "the request to end reaches the child";
}

// A child started with its ending signals held has SIGTERM and SIGINT blocked, nothing else:
// a request to end waits, pending, until its program takes them up.
TEST(ChildProcess, HeldEndingSignalsWaitUntilTheChildTakesThemUp) {
    ChildProcess child = ChildProcess::start("/bin/sleep", {"30"}, true);
    const std::string proc = "/proc/" + std::to_string(child.id());
    const auto mask = [&](const std::string& field) {
        const std::string status = ltest::read_text(proc + "/status");
        const auto at = status.find("\n" + field + ":\t");
        return at == std::string::npos
                   ? ~0ULL
                   : std::stoull(status.substr(at + field.size() + 3), nullptr, 16);
    };
    const auto bit = [](int sig) { return 1ULL << (sig - 1); };
    EXPECT_EQ(mask("SigBlk"), bit(SIGTERM) | bit(SIGINT));
    ::kill(static_cast<pid_t>(child.id()), SIGTERM);
    EXPECT_EQ(mask("ShdPnd"), bit(SIGTERM)) << "held, not acted on";
    EXPECT_FALSE(child.wait(std::chrono::milliseconds(0)).has_value());
    child.stop(std::chrono::milliseconds(100));
    const auto how = child.wait();
    ASSERT_TRUE(how.has_value());
    EXPECT_EQ(how->code, SIGKILL);
}

TEST(TemporaryPaths, RemovedOnRequestFilesAndFolders) {
    TempDir dir;
    const auto folder = dir / "tray";
    std::filesystem::create_directory(folder);
    ltest::write_text(folder / "icon.png", "png");
    const auto file = dir / "single";
    ltest::write_text(file, "x");
    // A name that no tied child can be told (its paths come one a line) is still removed here.
    const auto odd = dir / "two\nlines";
    ltest::write_text(odd, "x");
    remove_at_exit(folder);
    remove_at_exit(file);
    remove_at_exit(odd);
    remove_temporary_paths();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(odd));
    EXPECT_TRUE(std::filesystem::exists(dir.path())) << "only what was recorded";
}

}  // namespace
}  // namespace tollvane::launcher
