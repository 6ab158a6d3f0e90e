

// <windows.h> first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <vector>

#include "common/system_paths.hpp"

namespace tollvane {
namespace {

// The process environment itself (not the C runtime's copy), as the system hands it to children.
std::optional<std::wstring> env_wide(const wchar_t* name) {
    std::vector<wchar_t> buf(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(n);
    }
}

}  // namespace

std::filesystem::path executable_path() {
    // A path may be longer than MAX_PATH; grow the buffer until the name fits.
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::filesystem::path home_dir() {
    if (auto h = env_wide(L"USERPROFILE"); h && !h->empty()) return std::filesystem::path(*h);
    PWSTR profile = nullptr;
    std::filesystem::path home = ".";
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile)) && profile)
        home = std::filesystem::path(profile);
    ::CoTaskMemFree(profile);
    return home;
}

std::optional<std::string> env_text(const char* name) {
    const std::wstring wide_name = path_from_utf8(name).wstring();
    auto v = env_wide(wide_name.c_str());
    if (!v) return std::nullopt;
    return utf8_path(std::filesystem::path(*v));
}

std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace tollvane
