/*
 * Turns an argument list and three stream handles into a CreateProcessW call whose child inherits
 * just those handles. The streams go into the startup record, and a handle list attached to the
 * same record limits inheritance to them; open_null_device makes a handle fit for such a stream.
 */
#include "common/spawn_windows.hpp"

#include <algorithm>

#include "common/system_paths.hpp"
#include "common/windows_command_line.hpp"

namespace tollvane::detail {

HANDLE open_null_device() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
}

PROCESS_INFORMATION create_process(const std::vector<std::string>& args, HANDLE in, HANDLE out,
                                   HANDLE err, DWORD flags) {
    if (args.empty()) throw std::system_error(ERROR_BAD_ARGUMENTS, std::system_category(), "");
    const std::string& program = args.front();
    auto fail = [&program] {
        return std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                 "cannot start " + program);
    };
    // Not const: CreateProcessW may write into the command-line buffer it is given.
    std::wstring line = path_from_utf8(windows_command_line(args)).wstring();
    const std::wstring wide_program = path_from_utf8(program).wstring();

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;

    // The list may name each handle once.
    std::vector<HANDLE> passed;
    for (HANDLE h : {in, out, err}) {
        // With no input and the same null-device handle for out and err, the list ends up with one
        // entry.
        if (h && h != INVALID_HANDLE_VALUE &&
            std::find(passed.begin(), passed.end(), h) == passed.end())
            passed.push_back(h);
    }
    // This first call is expected to fail; it only reports in size how many bytes the list needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) throw fail();
    // Declared after attributes, so it is destroyed first, while the list's memory still exists,
    // on a throw as well.
    struct Delete {
        LPPROC_THREAD_ATTRIBUTE_LIST l;
        ~Delete() { ::DeleteProcThreadAttributeList(l); }
    } delete_list{list};
    // The list keeps a pointer to passed's elements rather than a copy, so passed must stay alive
    // and unchanged until CreateProcessW returns.
    if (!passed.empty() &&
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed.data(),
                                     passed.size() * sizeof(HANDLE), nullptr, nullptr))
        throw fail();
    si.lpAttributeList = list;

    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, !passed.empty(),
                          flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &si.StartupInfo, &pi))
        throw fail();
    return pi;
}

}  // namespace tollvane::detail
