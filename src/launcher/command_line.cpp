/*
 * Turns the argument list into a single Command and builds the texts that answer --help and
 * --version. Nothing here prints or exits: the caller acts on the returned kind and writes the
 * text itself.
 */
#include "launcher/command_line.hpp"

namespace tollvane::launcher {

const char* version() {
    return TOLLVANE_VERSION;
}

Command parse_command_line(const std::vector<std::string>& args) {
    // Must come before the loop, which would reject the script path that follows as an unexpected
    // argument.
    if (!args.empty() && args[0] == "--run-dashboard") return {Command::Kind::dashboard, ""};
    Command command;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            command.kind = Command::Kind::help;
        } else if (arg == "--version" || arg == "-V") {
            // The guard makes order irrelevant: "--version --help" and "--help --version" both
            // give help.
            if (command.kind != Command::Kind::help) command.kind = Command::Kind::version;
        } else {
            // A lone "-" or an empty argument counts as unexpected; "-x" is an unknown option.
            const bool option = arg.size() > 1 && arg[0] == '-';
            // Returning here discards a kind already found, so "--help foo" is an error.
            return {Command::Kind::error,
                    "tollvane: " + std::string(option ? "unknown option" : "unexpected argument") +
                        " '" + arg + "' (see 'tollvane --help')"};
        }
    }
    return command;
}

std::string usage_text() {
    // The default ports are spelled out here, so change them together with DEFAULT_PROXY_PORT and
    // DEFAULT_DASHBOARD_PORT.
    return "Usage: tollvane [--help | --version]\n"
           "\n"
           "Tollvane is a spend guard for AI agents: a local proxy on 127.0.0.1 between AI coding\n"
           "tools and model providers that checks each call against the agent's budget and the\n"
           "account cap, relays it and records its cost. Started without options it serves the\n"
           "proxy, starts the dashboard, shows a tray icon (or opens the dashboard in the "
           "browser)\n"
           "and runs until Quit.\n"
           "\n"
           "Options:\n"
           "  -h, --help       print this text and exit\n"
           "  -V, --version    print the version and exit\n"
           "\n"
           "Environment:\n"
           "  PROXY_PORT            proxy port (default 8000; the next free one of 15 is taken)\n"
           "  PORT                  dashboard port (default 8501, searched the same way)\n"
           "  LOCAL_API_KEY         the local key that tools present instead of a provider key\n"
           "  TOLLVANE_STORE_DIR    keep the store in this folder\n"
           "\n"
           "Tools connect to http://127.0.0.1:{proxy port}/proxy/{agent id}; the dashboard is at\n"
           "http://localhost:{dashboard port}.\n";
}

std::string version_text() {
    return std::string("tollvane ") + version() + "\n";
}

}  // namespace tollvane::launcher
