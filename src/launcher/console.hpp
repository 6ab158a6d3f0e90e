// The launcher process's console, environment and command line, as each system hands them over
// (console_posix.cpp, console_windows.cpp).
//
// Windows: tollvane.exe is a windowed program, so a start from the Start menu opens no console
// window. Started from a terminal, it writes its "[Tollvane] " lines into that terminal's console;
// started with its output redirected (a file, a pipe), it keeps the handle it was given.
//
// Thread rules: prepare_standard_streams() and utf8_arguments() are called once, from main(),
// before any other thread exists; set_environment() only while no other thread reads the
// environment.
#pragma once

#include <string>
#include <vector>

namespace tollvane::launcher {

/// Makes the standard output and error streams usable: a stream the process was started without
/// writes into the terminal it was started from (Windows) or to the null device, so that console
/// lines never fail; a redirected stream is kept. Also keeps a tool that hangs up from ending the
/// process through a write on a closed socket (POSIX). Never throws.
void prepare_standard_streams() noexcept;

/// Sets environment variable `name` to `value` (both UTF-8) for this process and the children it
/// starts. Throws std::system_error when it cannot.
void set_environment(const std::string& name, const std::string& value);

/// The command line's arguments as UTF-8 text, the program first (Windows reads the UTF-16
/// command line, so that a folder under a non-ASCII profile name survives).
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace tollvane::launcher
