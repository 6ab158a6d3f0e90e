// The command line: --help and --version answer and exit without starting anything, anything
// unknown is refused with one line and status 2, and --run-dashboard hands the rest to the
// dashboard runtime. The last tests run the real executable.
#include "launcher/command_line.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tollvane::launcher {
namespace {

using Kind = Command::Kind;

struct CommandCase {
    std::vector<std::string> args;
    Kind kind;
};

TEST(CommandLine, EachFormGivesItsCommand) {
    const CommandCase cases[] = {
        {{}, Kind::application},
        {{"--help"}, Kind::help},
        {{"-h"}, Kind::help},
        {{"--version"}, Kind::version},
        {{"-V"}, Kind::version},
        {{"--version", "--help"}, Kind::help},
        {{"--help", "--version"}, Kind::help},
        {{"--run-dashboard", "web", "--port=1", "--help"}, Kind::dashboard},
        {{"--run-dashboard"}, Kind::dashboard},  // dashboard mode reports the missing folder
        {{"--bogus"}, Kind::error},
        {{"--version", "--bogus"}, Kind::error},
        {{"--help=yes"}, Kind::error},
        {{"-v"}, Kind::error},
        {{"extra"}, Kind::error},
        {{"--help", "--run-dashboard"}, Kind::error},  // only as the first argument
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(parse_command_line(c.args).kind, c.kind);
    }
}

TEST(CommandLine, RefusalNamesTheArgumentOnOneLine) {
    const Command unknown = parse_command_line({"--verbose"});
    EXPECT_EQ(unknown.error, "tollvane: unknown option '--verbose' (see 'tollvane --help')");
    const Command stray = parse_command_line({"start"});
    EXPECT_EQ(stray.error, "tollvane: unexpected argument 'start' (see 'tollvane --help')");
}

TEST(CommandLine, VersionIsTheProjectVersion) {
    EXPECT_EQ(version_text(), std::string("tollvane ") + TOLLVANE_VERSION + "\n");
    const std::string v = version();
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;  // x.y.z, as the packages need it
    EXPECT_NE(usage_text().find("--version"), std::string::npos);
    EXPECT_EQ(usage_text().rfind("Usage: tollvane", 0), 0u);
}

struct Exit {
    int status;
    std::string out, err;
};

// Runs the executable with `args` through the shell, with a port setting that would stop any
// start, so that a run that went further than the command line shows in its status and output.
Exit run_tollvane(const ltest::TempDir& dir, const std::string& args) {
    const auto out = dir / "out.txt", err = dir / "err.txt";
#ifdef _WIN32
    // cmd.exe, which takes the whole line in one more pair of quotes.
    const std::string cmd = "\"set PORT=not-a-port&& set PROXY_PORT=&& \"" +
                            std::string(TOLLVANE_EXECUTABLE) + "\" " + args + " >\"" +
                            out.string() + "\" 2>\"" + err.string() + "\" <NUL\"";
    const int status = std::system(cmd.c_str());
    // Windows ends the lines of a text stream with CR LF; the text is the same.
    auto lines = [](std::string text) {
        std::erase(text, '\r');
        return text;
    };
    return {status, lines(ltest::read_text(out)), lines(ltest::read_text(err))};
#else
    const std::string cmd = "PORT=not-a-port PROXY_PORT= '" + std::string(TOLLVANE_EXECUTABLE) +
                            "' " + args + " >'" + out.string() + "' 2>'" + err.string() +
                            "' </dev/null";
    const int raw = std::system(cmd.c_str());
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return {status, ltest::read_text(out), ltest::read_text(err)};
#endif
}

TEST(CommandLineProcess, HelpAndVersionPrintAndExitWithoutStarting) {
    ltest::TempDir dir;
    const Exit v = run_tollvane(dir, "--version");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, std::string("tollvane ") + TOLLVANE_VERSION + "\n");
    EXPECT_EQ(v.err, "");
    const Exit h = run_tollvane(dir, "--help");
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.out, usage_text());
    EXPECT_EQ(h.err, "");
}

TEST(CommandLineProcess, UnknownOptionIsOneLineAndStatusTwo) {
    ltest::TempDir dir;
    const Exit e = run_tollvane(dir, "--frobnicate");
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "tollvane: unknown option '--frobnicate' (see 'tollvane --help')\n");
}

}  // namespace
}  // namespace tollvane::launcher
