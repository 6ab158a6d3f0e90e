// Port settings, the free-port search, the dashboard child's arguments, the tray menu and the
// proxy failure log.
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "launcher/launcher.hpp"
#include "launcher/tray.hpp"
#include "test_support.hpp"

namespace tollvane::launcher {
namespace {

using ltest::Listener;
using ltest::TempDir;

TEST(PortSetting, UnsetGivesTheDefault) {
    EXPECT_EQ(parse_port_setting("PROXY_PORT", nullptr, 8000), 8000);
    EXPECT_EQ(parse_port_setting("PORT", nullptr, 8501), 8501);
}

TEST(PortSetting, DecimalWholeNumbersAreAccepted) {
    const std::pair<const char*, unsigned short> cases[] = {
        {"9000", 9000}, {"1", 1}, {"65535", 65535}, {" 8001 ", 8001}, {"08080", 8080},
    };
    for (auto [text, port] : cases) {
        EXPECT_EQ(parse_port_setting("PORT", text, 8501), port) << '"' << text << '"';
    }
}

TEST(PortSetting, AnythingElseIsRefusedWithTheVariableNamed) {
    for (const char* text : {"", " ", "abc", "80a", "8000.0", "-1", "+80", "0x1f", "1e3", "0",
                             "65536", "99999999999999999999", "80 80"}) {
        SCOPED_TRACE(std::string("value \"") + text + "\"");
        try {
            parse_port_setting("PROXY_PORT", text, 8000);
            ADD_FAILURE() << "accepted";
        } catch (const PortSettingError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("PROXY_PORT"), std::string::npos) << message;
            EXPECT_NE(message.find(std::string("\"") + text + "\""), std::string::npos) << message;
        }
    }
}

// Ports [first, first + count) all held by listeners, found by trying a few places.
std::vector<Listener> hold_consecutive_ports(int count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        Listener first(0);
        if (!first.ok() || first.port() > 65535 - count) continue;
        std::vector<Listener> held;
        held.push_back(std::move(first));
        for (int i = 1; i < count; ++i) {
            Listener next(static_cast<unsigned short>(held[0].port() + i));
            if (!next.ok()) break;
            held.push_back(std::move(next));
        }
        if (static_cast<int>(held.size()) == count) return held;
    }
    throw std::runtime_error("no run of free ports found");
}

TEST(PickFreePort, FreePreferredPortIsKept) {
    const unsigned short port = ltest::free_port();
    EXPECT_EQ(pick_free_port(port), port);
}

TEST(PickFreePort, TakenPortsAreSkipped) {
    for (bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening" : "bound only");
        auto held = hold_consecutive_ports(1);
        const unsigned short taken = held[0].port();
        if (!listening) {
            held.clear();
            held.emplace_back(taken, false);
            ASSERT_TRUE(held[0].ok());
        }
        const unsigned short chosen = pick_free_port(taken);
        EXPECT_GT(chosen, taken);
        EXPECT_LE(chosen, taken + PORT_SEARCH_SPAN);
        Listener probe(chosen, false);
        EXPECT_TRUE(probe.ok()) << "the chosen port " << chosen << " is free";
    }
}

TEST(PickFreePort, AllCandidatesTakenGivesThePreferredPort) {
    const auto held = hold_consecutive_ports(4);
    EXPECT_EQ(pick_free_port(held[0].port(), 3), held[0].port());
    EXPECT_EQ(pick_free_port(held[0].port(), 0), held[0].port());
}

TEST(PickFreePort, SearchStopsAtTheLastPort) {
    Listener top(65535, false);
    if (!top.ok()) GTEST_SKIP() << "port 65535 is in use here";
    EXPECT_EQ(pick_free_port(65535), 65535);
}

TEST(DashboardArguments, ScriptThenTheRuntimeSettingsForThePort) {
    const auto args = dashboard_arguments("/opt/web", 9123);
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], "--run-dashboard");
    EXPECT_EQ(args[1], "/opt/web");
    bool names_port = false;
    for (size_t i = 2; i < args.size(); ++i)
        names_port |= args[i].find("9123") != std::string::npos;
    EXPECT_TRUE(names_port);
}

TEST(StartDashboard, MissingExecutableIsAnError) {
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
    ASSERT_EQ(menu.size(), std::size(expected));
    for (size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i + 1));
        EXPECT_EQ(menu[i].separator, expected[i].separator);
        EXPECT_EQ(menu[i].label, expected[i].label);
        EXPECT_EQ(menu[i].enabled, expected[i].enabled);
        EXPECT_EQ(static_cast<bool>(menu[i].action), expected[i].has_action);
    }
    menu[2].action();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quitted, 0);
    menu[4].action();
    EXPECT_EQ(quitted, 1);
}

TEST(Notify, WithoutATrayDoesNothing) {
    ASSERT_EQ(tray_icon(), nullptr);
    EXPECT_NO_THROW(notify("Tollvane \u2014 budget cap reached", "message"));
}

TEST(ProxyErrorLog, DescribesTheFailureAndReplacesAnEarlierFile) {
    TempDir dir;
    const auto file = dir / "proxy_error.log";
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
            std::throw_with_nested(std::runtime_error("cannot serve the Proxy API"));
        }
    } catch (...) {
        nested = std::current_exception();
    }
    write_proxy_error_log(file, 1, nested);
    const std::string text = ltest::read_text(file);
    EXPECT_NE(text.find("cannot serve the Proxy API"), std::string::npos) << text;
    EXPECT_NE(text.find("caused by kind: std::system_error"), std::string::npos) << text;

    write_proxy_error_log(file, 1, std::make_exception_ptr(42));
    EXPECT_NE(ltest::read_text(file).find("kind: int"), std::string::npos);
}

TEST(ProxyErrorLog, UnwritableFolderIsIgnored) {
    EXPECT_NO_FATAL_FAILURE(
        write_proxy_error_log("/nonexistent-folder/proxy_error.log", 1,
                              std::make_exception_ptr(std::runtime_error("x"))));
}

// A server that cannot bind still releases the launcher waiting for it, once, and logs why.
TEST(ApiServerStart, FailureSettlesTheWaitAndIsLogged) {
    TempDir dir;
    const Listener taken(0);
    ASSERT_TRUE(taken.ok());
    StartSignal settled;
    int calls = 0;
    run_api_server(taken.port(), dir / "proxy_error.log", [&] {
        ++calls;
        settled.give();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(settled.wait_for(std::chrono::milliseconds(0)));
    EXPECT_NE(ltest::read_text(dir / "proxy_error.log").find("kind: "), std::string::npos);
}

TEST(ApiServerStart, SignalNotGivenIsNotSeen) {
    StartSignal signal;
    EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(1)));
    signal.give();
    signal.give();
    EXPECT_TRUE(signal.wait_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tollvane::launcher
