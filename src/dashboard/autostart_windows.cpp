// Start at login on Windows: the "Tollvane" value of the current user's Run key, the same value
// the installer's "start when I sign in" option writes. Task Manager switches such an entry off in
// a StartupApproved value beside it, which this reads too and clears when switching on.
#include <windows.h>

#include <cwctype>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/system_paths.hpp"
#include "dashboard/autostart.hpp"

namespace tollvane::dashboard {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* APPROVED_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* VALUE_NAME = L"Tollvane";
constexpr const char* LOCATION =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Tollvane";

std::string utf8(const std::wstring& w) {
    return utf8_path(std::filesystem::path(w));
}

std::string why(LSTATUS code) {
    return std::system_category().message(static_cast<int>(code));
}

// The value's data, or nothing when the value (or its key) is not there.
std::optional<std::wstring> read_command() {
    DWORD bytes = 0;
    LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME, RRF_RT_REG_SZ, nullptr,
                                nullptr, &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    if (rc == ERROR_SUCCESS) {
        bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        rc = ::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME, RRF_RT_REG_SZ, nullptr,
                            data.data(), &bytes);
    }
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS)
        throw AutostartError("Cannot read the sign-in entry — " + why(rc) + ".");
    data.resize(wcsnlen(data.c_str(), data.size()));
    return data;
}

// Task Manager keeps 12 bytes whose first has its lowest bit set when the entry is switched off.
bool approved_says_off() {
    BYTE data[16] = {};
    DWORD bytes = sizeof data;
    LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, VALUE_NAME, RRF_RT_REG_BINARY,
                                nullptr, data, &bytes);
    return rc == ERROR_SUCCESS && bytes > 0 && (data[0] & 1) != 0;
}

// The program of a command line: its first argument, quoted or not.
std::wstring program_of(const std::wstring& command) {
    std::size_t b = command.find_first_not_of(L" \t");
    if (b == std::wstring::npos) return {};
    if (command[b] == L'"') {
        std::size_t e = command.find(L'"', b + 1);
        return command.substr(b + 1, e == std::wstring::npos ? std::wstring::npos : e - b - 1);
    }
    std::size_t e = command.find_first_of(L" \t", b);
    return command.substr(b, e == std::wstring::npos ? std::wstring::npos : e - b);
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

std::wstring this_program() {
    std::filesystem::path exe = executable_path();
    if (exe.empty()) throw AutostartError("Cannot find this program's own file.");
    return exe.wstring();
}

}  // namespace

AutostartStatus autostart_status() {
    AutostartStatus st;
    st.location = LOCATION;
    auto command = read_command();
    if (!command || command->empty()) return st;
    st.command = utf8(*command);
    st.enabled = !approved_says_off();
    st.this_program = same_path(program_of(*command), this_program());
    return st;
}

void set_autostart(bool enable) {
    if (!enable) {
        LSTATUS rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            throw AutostartError("Cannot remove the sign-in entry — " + why(rc) + ".");
        return;
    }
    // One registry value is replaced as a whole: a reader sees the old command or the new one.
    const std::wstring command = L"\"" + this_program() + L"\"";
    LSTATUS rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME, REG_SZ, command.c_str(),
                                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS)
        throw AutostartError("Cannot write the sign-in entry — " + why(rc) + ".");
    // An entry switched off in Task Manager would stay off: switching on here means on.
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, VALUE_NAME);
}

}  // namespace tollvane::dashboard
