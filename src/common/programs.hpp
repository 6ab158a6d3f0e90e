// Programs started to show something to the user, which then run on their own: the default web
// browser, or a browser window of the caller's choice (programs_posix.cpp, programs_windows.cpp).
//
// Thread rules: both may be called from any thread. Side channel: nothing here throws.
#pragma once

#include <string>
#include <vector>

namespace tollvane {

/// Starts `argv` (UTF-8; the program, then its arguments) as a program of its own, its output to
/// the null device and no open file of this process but the standard streams passed along, and
/// reaps it in the background. Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

/// Opens `url` in the system's default web browser (xdg-open, open, the shell's "open" verb).
/// Returns false when the system could not be asked.
bool open_default_browser(const std::string& url);

}  // namespace tollvane
