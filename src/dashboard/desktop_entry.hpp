// The desktop entry that starts Tollvane at login on Linux desktops: writing it for a program
// path and reading back what an existing one does. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tollvane::dashboard::detail {

/// The Exec value that runs `program` with no arguments: the path in double quotes, with the
/// argument escapes and then the string escapes of a desktop entry applied ("\\\\" stands for one
/// backslash, "\\$" for a dollar sign, "%%" for a percent sign). Returns nothing for a path with a
/// control character, which an entry cannot hold.
std::optional<std::string> exec_value(std::string_view program);

/// The program that an Exec value runs: its first argument with the escapes undone. Nothing when
/// the value is empty or its quoting is broken.
std::optional<std::string> exec_program(std::string_view exec);

/// The whole autostart entry for `program`. REQUIRES: exec_value(program) has a value.
std::string autostart_entry(std::string_view program);

/// What an existing entry says, read from its [Desktop Entry] group.
struct EntryFacts {
    std::string exec;           ///< the Exec value as stored; empty when absent
    bool switched_off = false;  ///< Hidden=true, or X-GNOME-Autostart-enabled=false
};

/// Reads the facts from the text of a desktop entry file.
EntryFacts read_entry(std::string_view text);

}  // namespace tollvane::dashboard::detail
