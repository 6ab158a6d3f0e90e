

// <windows.h> first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/system_paths.hpp"
#include "launcher/console.hpp"

namespace tollvane::launcher {
namespace {

// A handle the process can write to: a console, a file or a pipe it was started with.
bool usable(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return false;
    ::SetLastError(NO_ERROR);
    return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// Points the C stream `stream` (and the system's handle `which`) at `device`.
void reopen(FILE* stream, DWORD which, const wchar_t* device) {
    if (!::_wfreopen(device, L"w", stream)) return;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    const intptr_t os = ::_get_osfhandle(::_fileno(stream));
    if (os != -1 && os != -2) ::SetStdHandle(which, reinterpret_cast<HANDLE>(os));
}

}  // namespace

void prepare_standard_streams() noexcept {
    const bool out_ok = usable(::GetStdHandle(STD_OUTPUT_HANDLE));
    const bool err_ok = usable(::GetStdHandle(STD_ERROR_HANDLE));
    if (out_ok && err_ok) return;  // both redirected, or a console program: keep them
    // Started from a terminal: write into its console. The shell does not wait for a windowed
    // program, so the lines come in between its own.
    const bool attached = ::AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    const wchar_t* device = attached ? L"CONOUT$" : L"NUL";
    if (attached) ::SetConsoleOutputCP(CP_UTF8);  // the lines are UTF-8 (the em dash)
    if (!out_ok) reopen(stdout, STD_OUTPUT_HANDLE, device);
    if (!err_ok) reopen(stderr, STD_ERROR_HANDLE, device);
}

void set_environment(const std::string& name, const std::string& value) {
    const std::wstring n = path_from_utf8(name).wstring();
    const std::wstring v = path_from_utf8(value).wstring();
    // The C runtime's copies (getenv) and the process environment (children) change together.
    if (::_wputenv_s(n.c_str(), v.c_str()) != 0)
        throw std::system_error(EINVAL, std::generic_category(), "cannot set " + name);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(utf8_path(std::filesystem::path(wide[i])));
    ::LocalFree(wide);
    return args;
}

}  // namespace tollvane::launcher
