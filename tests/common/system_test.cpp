// The system seams that are plain text work: the Windows command line and UTF-8 paths. The same
// cases run on Linux and, in the Windows build, under Wine, where the line is also read back the
// way a started program reads it.
#include <gtest/gtest.h>

#include "common/system_paths.hpp"
#include "common/windows_command_line.hpp"

#ifdef _WIN32
// <windows.h> first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#endif

namespace tollvane {
namespace {

struct LineCase {
    std::vector<std::string> args;
    std::string line;
};

const std::vector<LineCase> LINE_CASES = {
    {{"C:\\Tollvane\\tollvane.exe", "--run-dashboard", "C:\\Tollvane\\web"},
     "C:\\Tollvane\\tollvane.exe --run-dashboard C:\\Tollvane\\web"},
    {{"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "--app=http://localhost:8501",
      "--window-size=1440,900"},
     "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" "
     "--app=http://localhost:8501 --window-size=1440,900"},
    {{"a.exe", ""}, "a.exe \"\""},
    {{"a.exe", "say \"hi\""}, "a.exe \"say \\\"hi\\\"\""},
    // Backslashes count only before a quote, and before the closing quote of a quoted argument.
    {{"a.exe", "C:\\with space\\"}, "a.exe \"C:\\with space\\\\\""},
    {{"a.exe", "back\\\\\"slash"}, "a.exe \"back\\\\\\\\\\\"slash\""},
    {{"a.exe", "no\\\\space\\"}, "a.exe no\\\\space\\"},
    {{"a.exe", "tab\there"}, "a.exe \"tab\there\""},
    {{"C:\\Users\\J\xc3\xb6rg\\tollvane.exe", "\xe4\xb8\xad"},
     "C:\\Users\\J\xc3\xb6rg\\tollvane.exe \xe4\xb8\xad"},
};

TEST(WindowsCommandLine, QuotesWhatTheReaderWouldSplitOrEat) {
    for (const auto& c : LINE_CASES) EXPECT_EQ(windows_command_line(c.args), c.line) << c.line;
}

#ifdef _WIN32
TEST(WindowsCommandLine, ReadsBackAsTheSameArguments) {
    for (const auto& c : LINE_CASES) {
        const std::wstring line = path_from_utf8(windows_command_line(c.args)).wstring();
        int count = 0;
        LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> back;
        for (int i = 0; i < count; ++i) back.push_back(utf8_path(std::filesystem::path(argv[i])));
        ::LocalFree(argv);
        // The program name is read by its own simpler rule; the cases keep it plain.
        EXPECT_EQ(back, c.args) << c.line;
    }
}
#endif

TEST(Utf8Paths, NonAsciiNamesSurviveTheRoundTrip) {
    const std::string name = "C:\\Users\\J\xc3\xb6rg \xe4\xb8\xad\\AppData\\Roaming";
    const std::filesystem::path p = path_from_utf8(name);
    EXPECT_EQ(utf8_path(p), name);
    EXPECT_EQ(utf8_path(p / "Tollvane"),
              name + (p.preferred_separator == '\\' ? "\\" : "/") + "Tollvane");
}

TEST(SystemPaths, ExecutableAndHomeAreKnown) {
    EXPECT_NE(executable_path().filename().string().find("common_tests"), std::string::npos)
        << utf8_path(executable_path());
    EXPECT_FALSE(home_dir().empty());
    EXPECT_FALSE(env_text("TOLLVANE_SURELY_UNSET_VARIABLE").has_value());
}

}  // namespace
}  // namespace tollvane
