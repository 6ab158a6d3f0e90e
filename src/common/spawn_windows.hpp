// Starting a program on Windows with only the handles it is meant to have. Shared by the tied
// dashboard child (launcher/process_windows.cpp) and the programs started on their own
// (programs_windows.cpp). Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

namespace tollvane::detail {

/// An inheritable handle to the null device, opened for writing; INVALID_HANDLE_VALUE when it
/// cannot be. The caller closes it.
HANDLE open_null_device();

/// Starts `args` (UTF-8; the first is the program's full path) with `flags` for CreateProcessW.
/// The child receives `in`, `out` and `err` (inheritable handles; `in` may be null) as its
/// standard streams and no other handle of this process: the API server's sockets and every other
/// inheritable handle stay here. The environment and the working directory are inherited. The
/// caller closes both handles of the answer. Throws std::system_error when the program cannot be
/// started.
PROCESS_INFORMATION create_process(const std::vector<std::string>& args, HANDLE in, HANDLE out,
                                   HANDLE err, DWORD flags);

}  // namespace tollvane::detail
