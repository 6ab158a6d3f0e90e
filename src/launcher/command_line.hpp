// The command line of the tollvane executable: no options in normal use, --help and --version as
// every command-line program has them, and --run-dashboard, with which the launcher starts its own
// dashboard child.
//
// Thread rules: none; plain functions on their arguments.
#pragma once

#include <string>
#include <vector>

namespace tollvane::launcher {

/// This build's version, the one the project declares once for the executable and its packages.
const char* version();

/// What a command line asks for.
struct Command {
    enum class Kind {
        application,  ///< no arguments: the desktop application
        dashboard,    ///< --run-dashboard SCRIPT [SETTING ...]: the dashboard child
        help,         ///< --help or -h: print usage_text() and exit 0
        version,      ///< --version or -V: print version_text() and exit 0
        error,        ///< anything else: print `error` on one line and exit 2
    };
    Kind kind = Kind::application;
    std::string error;  ///< for Kind::error, one line without its newline
};

/// Reads `args`, the arguments after the program name. --run-dashboard is looked for first only,
/// and then everything after it belongs to the dashboard runtime; otherwise every argument must be
/// --help/-h or --version/-V (help wins over version), and the first one that is not is reported.
Command parse_command_line(const std::vector<std::string>& args);

/// The text of --help: what the program is, its options and the environment it reads.
std::string usage_text();

/// The text of --version: the program name and its version, then a newline.
std::string version_text();

}  // namespace tollvane::launcher
