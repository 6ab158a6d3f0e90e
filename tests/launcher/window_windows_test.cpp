// The dashboard window on Windows, as Wine can show it: the application-window command found
// through the real environment and file system (Chrome for the user only, then Edge), in folders
// with non-ASCII names, and a detached program started with exactly the arguments given.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/system_paths.hpp"
#include "launcher/console.hpp"
#include "launcher/window.hpp"

namespace tollvane::launcher {
namespace {

namespace fs = std::filesystem;

class WindowsFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / path_from_utf8("tollvane-window-J\xc3\xb6rg-" +
                                                           std::to_string(::GetCurrentProcessId()));
        fs::create_directories(root_ / "pf");
        fs::create_directories(root_ / "pf86");
        fs::create_directories(root_ / "local");
        for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
            saved_.emplace_back(name, env_text(name));
        }
        set_environment("ProgramFiles", utf8_path(root_ / "pf"));
        set_environment("ProgramFiles(x86)", utf8_path(root_ / "pf86"));
        set_environment("LOCALAPPDATA", utf8_path(root_ / "local"));
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) set_environment(name, value.value_or(""));
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path place(const fs::path& relative) {
        fs::path file = root_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "stand-in";
        return file;
    }
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(WindowsFolders, UserChromeIsChosenOverEdgeThenEdgeAloneThenNone) {
    const std::string url = "http://localhost:8501";
    const fs::path chrome = place("local/Google/Chrome/Application/chrome.exe");
    const fs::path edge = place("pf86/Microsoft/Edge/Application/msedge.exe");
    auto command = app_window_command(url);
    ASSERT_TRUE(command.has_value());
    ASSERT_EQ(command->size(), 3u);
    EXPECT_TRUE(fs::equivalent(path_from_utf8((*command)[0]), chrome)) << (*command)[0];
    EXPECT_EQ((*command)[1], "--app=http://localhost:8501");
    EXPECT_EQ((*command)[2], "--window-size=1440,900");

    fs::remove(chrome);
    command = app_window_command(url);
    ASSERT_TRUE(command.has_value());
    EXPECT_TRUE(fs::equivalent(path_from_utf8((*command)[0]), edge)) << (*command)[0];

    fs::remove(edge);
    EXPECT_FALSE(app_window_command(url).has_value());  // the default browser serves then
}

TEST_F(WindowsFolders, DetachedProgramGetsItsArgumentsAsGiven) {
    // cmd.exe writes its own command line's words back: "echo" of a quoted argument with blanks.
    const fs::path out = root_ / "said.txt";
    const std::string cmd = utf8_path(fs::path(env_text("SystemRoot").value_or("C:\\windows")) /
                                      "system32" / "cmd.exe");
    ASSERT_TRUE(spawn_detached({cmd, "/c", "echo opened with blanks>" + utf8_path(out)}));
    for (int i = 0; i < 200 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream in(out);
    std::string said;
    std::getline(in, said);
    EXPECT_EQ(said.substr(0, said.find_last_not_of("\r ") + 1), "opened with blanks");
    EXPECT_FALSE(spawn_detached({utf8_path(root_ / "missing.exe"), "x"}));
}

}  // namespace
}  // namespace tollvane::launcher
