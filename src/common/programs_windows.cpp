
// <windows.h> first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include "common/programs.hpp"
#include "common/spawn_windows.hpp"
#include "common/system_paths.hpp"

namespace tollvane {

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    HANDLE null_out = detail::open_null_device();
    if (null_out == INVALID_HANDLE_VALUE) return false;
    bool started = false;
    try {
        // Nothing to reap on Windows: closing the handles lets the program run on its own.
        const PROCESS_INFORMATION pi = detail::create_process(argv, nullptr, null_out, null_out, 0);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        started = true;
    } catch (const std::system_error&) {
    }
    ::CloseHandle(null_out);
    return started;
}

bool open_default_browser(const std::string& url) {
    // The shell's "open" verb on an address starts the user's default browser; its handler may
    // need COM on the calling thread.
    const HRESULT com =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring address = path_from_utf8(url).wstring();
    const auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) ::CoUninitialize();
    return rc > 32;
}

}  // namespace tollvane
