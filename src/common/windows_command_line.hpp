// The Windows command line of a list of arguments: how CreateProcess receives them, quoted so
// that the program's own reading of its command line (CommandLineToArgvW and the C runtime)
// gives back exactly the same list. Plain text work, the same on every system, so that the line
// Tollvane would run on Windows can be checked anywhere.
#pragma once

#include <string>
#include <vector>

namespace tollvane {

/// `args` (UTF-8) joined into one command line (UTF-8): each argument that is empty or holds a
/// blank, a tab or a quote is put in quotes, with the backslashes before a quote (and before the
/// closing quote) doubled and each quote escaped.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace tollvane
