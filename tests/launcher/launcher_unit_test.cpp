// Port settings, the free-port search, the dashboard child's arguments, the tray menu and the
// proxy failure log.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/launcher.hpp"
#include "launcher/tray.hpp"
#include "test_support.hpp"

namespace tollvane::launcher {
namespace {

using ltest::hold_consecutive_ports;
using ltest::Listener;
using ltest::TempDir;

// A null text stands for a variable that is not set, the way getenv reports it, and the third
// argument comes back unchanged. Two different defaults show that the result follows the argument.
TEST(PortSetting, UnsetGivesTheDefault) {
    EXPECT_EQ(parse_port_setting("PROXY_PORT", nullptr, 8000), 8000);
    EXPECT_EQ(parse_port_setting("PORT", nullptr, 8501), 8501);
}

TEST(PortSetting, DecimalWholeNumbersAreAccepted) {
    // 1 and 65535 are the two ends of the accepted range. Blanks around the number are dropped,
    // and a leading zero does not switch to octal: "08080" gives 8080.
    const std::pair<const char*, unsigned short> cases[] = {
        {"9000", 9000}, {"1", 1}, {"65535", 65535}, {" 8001 ", 8001}, {"08080", 8080},
    };
    for (auto [text, port] : cases) {
        EXPECT_EQ(parse_port_setting("PORT", text, 8501), port) << '"' << text << '"';
    }
}

TEST(PortSetting, AnythingElseIsRefusedWithTheVariableNamed) {
    // An empty text is refused rather than treated as unset. "0" and "65536" lie just outside the
    // range, the twenty-digit number does not fit 64 bits and must not wrap into a valid port, and
    // "80a" and "80 80" show that a good start is not enough: the whole text has to be the number.
    for (const char* text : {"", " ", "abc", "80a", "8000.0", "-1", "+80", "0x1f", "1e3", "0",
                             "65536", "99999999999999999999", "80 80"}) {
        SCOPED_TRACE(std::string("value \"") + text + "\"");
        try {
            parse_port_setting("PROXY_PORT", text, 8000);
            ADD_FAILURE() << "accepted";
        } catch (const PortSettingError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("PROXY_PORT"), std::string::npos) << message;
            // The value has to be quoted exactly as it was given, so for a single blank the
            // message holds the blank between its quotes, not a trimmed text.
            EXPECT_NE(message.find(std::string("\"") + text + "\""), std::string::npos) << message;
        }
    }
}

TEST(PickFreePort, FreePreferredPortIsKept) {
    const unsigned short port = ltest::free_port();
    EXPECT_EQ(pick_free_port(port), port);
}

// Taken: something listens (with or without address reuse of its own) or holds the port bound.
TEST(PickFreePort, TakenPortsAreSkipped) {
    enum class Holder { listening, listening_with_reuse, bound_only };
    for (Holder holder : {Holder::listening, Holder::listening_with_reuse, Holder::bound_only}) {
        SCOPED_TRACE(holder == Holder::listening              ? "listening"
                     : holder == Holder::listening_with_reuse ? "listening with reuse"
                                                              : "bound only");
        auto held = hold_consecutive_ports(1);
        const unsigned short taken = held[0].port();
        if (holder != Holder::listening) {
            // The first holder has to let go of the port before the same number can be bound again
            // in another manner. Another process could take it in between, which is why the new
            // holder is checked before the search runs.
            held.clear();
            held.emplace_back(taken, holder == Holder::listening_with_reuse,
                              holder == Holder::listening_with_reuse);
            ASSERT_TRUE(held[0].ok());
        }
        const unsigned short chosen = pick_free_port(taken);
        // A search that gives up returns the preferred port itself, so a strictly greater result
        // also rules out that fallback.
        EXPECT_GT(chosen, taken);
        EXPECT_LE(chosen, taken + PORT_SEARCH_SPAN);
        EXPECT_TRUE(ltest::can_listen(chosen)) << "the chosen port " << chosen << " is free";
    }
}

#ifndef _WIN32  // TIME_WAIT and address reuse as on Linux; Windows binds differently
// A server that has just stopped leaves its closed connections in TIME_WAIT on its port. It can
// listen there again at once (it binds with address reuse, as both of ours do), so the port must
// count as free: a restart right after traffic would otherwise move the proxy away from the port
// its tools are configured for.
TEST(PickFreePort, PortWithOnlyClosedConnectionsIsFree) {
    // Declared outside the block because the number is needed after the server has been destroyed
    // at the block's end.
    unsigned short port = 0;
    {
        Listener server(0, true, true);
        ASSERT_TRUE(server.ok());
        port = server.port();
        // The side that closes first keeps the TIME_WAIT entry. Closing the accepted end before
        // the client puts it on the server's port; the other order would leave it on the client's
        // own port and the test would prove nothing.
        for (int i = 0; i < 3; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The kernel completes the connection from the listen queue, so connect() returns
            // before accept() is called and one thread can play both sides.
            ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            const int accepted = ::accept(server.fd(), nullptr, nullptr);
            ASSERT_GE(accepted, 0);
            ::close(accepted);  // the server closes first, as a server ending does
            ::close(client);
        }
    }
    // A probe without address reuse: it is refused while the closed connections linger. If it
    // succeeds, the situation under test did not arise, and the test is skipped rather than
    // passed.
    Listener plain(port, false, false);
    if (plain.ok()) GTEST_SKIP() << "this system leaves no TIME_WAIT that blocks a plain bind";
    EXPECT_EQ(pick_free_port(port), port);
    Listener again(port, true, true);
    EXPECT_TRUE(again.ok()) << "a server can listen there again";
}
#endif

// With PORT = PROXY_PORT + 1 and both taken, both searches met on the same free port.
TEST(PickFreePort, PortChosenForTheProxyIsSkipped) {
    // With 5000 and 5001 held and 5002 free, the proxy gets 5002. The dashboard's search starts at
    // 5001, would also arrive at 5002, and has to go on to 5003 or later. The holders stay alive
    // through both searches.
    const auto held = hold_consecutive_ports(2);
    const unsigned short proxy = pick_free_port(held[0].port());
    const unsigned short dashboard = pick_free_port(held[1].port(), PORT_SEARCH_SPAN, proxy);
    EXPECT_GT(proxy, held[1].port());
    EXPECT_NE(dashboard, proxy);
    EXPECT_GT(dashboard, held[1].port());
    const unsigned short alone = ltest::free_port();
    EXPECT_NE(pick_free_port(alone, PORT_SEARCH_SPAN, alone), alone) << "skipped even when free";
    // A span of 0 leaves the preferred port as the sole candidate, and then the fallback outranks
    // the exclusion.
    EXPECT_EQ(pick_free_port(alone, 0, alone), alone) << "nothing else to try: the preferred one";
}

TEST(PickFreePort, AllCandidatesTakenGivesThePreferredPort) {
    // A span of 3 reaches the three ports after the preferred one, so all four candidates are
    // held. The result is then a port still in use: a returned port is no promise that it can be
    // bound.
    const auto held = hold_consecutive_ports(4);
    EXPECT_EQ(pick_free_port(held[0].port(), 3), held[0].port());
    EXPECT_EQ(pick_free_port(held[0].port(), 0), held[0].port());
}

TEST(PickFreePort, SearchStopsAtTheLastPort) {
    // With the last port held, the next candidate would be 65536, which wraps to 0 in an unsigned
    // short. The search has to end there and fall back to 65535.
    Listener top(65535, false);
    if (!top.ok()) GTEST_SKIP() << "port 65535 is in use here";
    EXPECT_EQ(pick_free_port(65535), 65535);
}

TEST(DashboardArguments, ScriptThenTheRuntimeSettingsForThePort) {
    const auto args = dashboard_arguments("/opt/web", 9123);
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], "--run-dashboard");
    EXPECT_EQ(args[1], "/opt/web");
    // The port is looked for inside any argument after the folder, so the test does not fix how
    // the setting is spelled.
    bool names_port = false;
    for (size_t i = 2; i < args.size(); ++i)
        names_port |= args[i].find("9123") != std::string::npos;
    EXPECT_TRUE(names_port);
}

TEST(StartDashboard, MissingExecutableIsAnError) {
    // The failure reaches the caller as an exception from the start itself, not later as a child's
    // exit status.
    EXPECT_THROW(start_dashboard("/nonexistent/tollvane", {"--run-dashboard", "x"}),
                 std::system_error);
}

TEST(TrayMenu, TitleThenOpenDashboardThenQuit) {
    int opened = 0, quitted = 0;
    const auto menu = tray_menu([&] { ++opened; }, [&] { ++quitted; });
    struct Expected {
        bool separator;
        const char* label;
        bool enabled;
        bool has_action;
    };
    const Expected expected[] = {
        {false, "\xF0\x9F\x94\x92 Tollvane", false, false},
        {true, "", false, false},
        {false, "Open Dashboard", true, true},
        {true, "", false, false},
        {false, "Quit", true, true},
    };
    // Fatal on a mismatch, because the loop and the direct uses of entries 2 and 4 below index
    // without further checks.
    ASSERT_EQ(menu.size(), std::size(expected));
    for (size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i + 1));
        EXPECT_EQ(menu[i].separator, expected[i].separator);
        EXPECT_EQ(menu[i].label, expected[i].label);
        EXPECT_EQ(menu[i].enabled, expected[i].enabled);
        EXPECT_EQ(static_cast<bool>(menu[i].action), expected[i].has_action);
    }
    // Each action has to move its own counter alone; a menu with the two callbacks swapped would
    // fail at the first check.
    menu[2].action();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quitted, 0);
    menu[4].action();
    EXPECT_EQ(quitted, 1);
}

/// A tray that only records the notifications it is asked to show.
class RecordingTray final : public Tray {
  public:
    void notify(const std::string& title, const std::string& message) noexcept override {
        shown.emplace_back(title, message);
    }
    void run() override {}
    void stop() noexcept override {}
    bool running() const noexcept override { return true; }
    std::vector<std::pair<std::string, std::string>> shown;
};

// Each test runs in a process of its own (ctest), so installing the process's tray here is safe.
TEST(Notify, GoesToTheInstalledTrayAndNowhereBefore) {
    ASSERT_EQ(tray_icon(), nullptr);
    notify("Tollvane \u2014 budget cap reached", "before any tray");
    auto recording = std::make_unique<RecordingTray>();
    // Taken before the move, which leaves the unique_ptr null. The installed tray owns the object
    // from then on, and this pointer merely looks into it.
    RecordingTray* tray = recording.get();
    install_tray_icon(std::move(recording));
    EXPECT_EQ(tray_icon(), tray);
    notify("Tollvane \u2014 nearing budget cap", "after");
    ASSERT_EQ(tray->shown.size(), 1u);  // the one sent before the tray is not replayed
    EXPECT_EQ(tray->shown[0].first, "Tollvane \u2014 nearing budget cap");
    EXPECT_EQ(tray->shown[0].second, "after");
}

TEST(ProxyErrorLog, DescribesTheFailureAndReplacesAnEarlierFile) {
    TempDir dir;
    const auto file = dir / "proxy_error.log";
    // Old content makes appending distinguishable from replacing.
    ltest::write_text(file, "an earlier failure that must go\n");
    write_proxy_error_log(file, 8123,
                          std::make_exception_ptr(std::runtime_error("bind: Address in use")));
    const std::string text = ltest::read_text(file);
    EXPECT_EQ(text.find("earlier"), std::string::npos);
    EXPECT_NE(text.find("std::runtime_error"), std::string::npos) << text;
    EXPECT_NE(text.find("bind: Address in use"), std::string::npos) << text;
    EXPECT_NE(text.find("8123"), std::string::npos) << text;
}

TEST(ProxyErrorLog, NestedCausesAndForeignExceptionsAreDescribed) {
    TempDir dir;
    const auto file = dir / "proxy_error.log";
    std::exception_ptr nested;
    try {
        try {
            throw std::system_error(std::make_error_code(std::errc::address_in_use), "bind");
        } catch (...) {
            // Throws an object that is both a runtime_error and a std::nested_exception. It
            // captures the exception being handled, so it has to be called inside this handler for
            // the system_error to become the cause.
            std::throw_with_nested(std::runtime_error("cannot serve the Proxy API"));
        }
    } catch (...) {
        // The exception_ptr keeps the exception, with its nested cause, alive after the handler
        // ends.
        nested = std::current_exception();
    }
    write_proxy_error_log(file, 1, nested);
    const std::string text = ltest::read_text(file);
    EXPECT_NE(text.find("cannot serve the Proxy API"), std::string::npos) << text;
    EXPECT_NE(text.find("caused by kind: std::system_error"), std::string::npos) << text;

    // A thrown int has no what() text, so its type is what the log can tell about it.
    write_proxy_error_log(file, 1, std::make_exception_ptr(42));
    EXPECT_NE(ltest::read_text(file).find("kind: int"), std::string::npos);
}

// The log is a side channel: where its folder is missing, nothing is made for it.
TEST(ProxyErrorLog, MissingFolderIsNotCreated) {
    TempDir dir;
    const auto missing = dir / "missing";
    write_proxy_error_log(missing / "proxy_error.log", 1,
                          std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// A server that cannot bind still releases the launcher waiting for it, once, and logs why.
TEST(ApiServerStart, FailureSettlesTheWaitAndIsLogged) {
    TempDir dir;
    // Held until the test ends, so the server's bind fails and run_api_server() returns on this
    // thread instead of serving.
    const Listener taken(0);
    ASSERT_TRUE(taken.ok());
    StartSignal settled;
    int calls = 0;
    run_api_server(taken.port(), dir / "proxy_error.log", [&] {
        ++calls;
        settled.give();
    });
    EXPECT_EQ(calls, 1);
    // A zero limit leaves no time for a late signal: it must already be given when the call
    // returns.
    EXPECT_TRUE(settled.wait_for(std::chrono::milliseconds(0)));
    EXPECT_NE(ltest::read_text(dir / "proxy_error.log").find("kind: "), std::string::npos);
}

TEST(ApiServerStart, SignalNotGivenIsNotSeen) {
    StartSignal signal;
    EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(1)));
    // Giving the signal twice is harmless, and it stays set, so a wait that begins afterwards
    // still sees it.
    signal.give();
    signal.give();
    EXPECT_TRUE(signal.wait_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tollvane::launcher
