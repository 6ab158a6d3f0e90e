// Starting Tollvane when the user logs in: one switch on the dashboard, kept where the desktop
// looks for such programs. Linux: an XDG autostart entry, tollvane.desktop in the autostart folder
// of the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config). Windows: the "Tollvane"
// value of the current user's Run key. One file per platform implements this header.
//
// Thread rules: the calls may come from several threads; each reads or replaces the entry as one
// step (a new entry appears whole or not at all), and the last writer wins.
#pragma once

#include <stdexcept>
#include <string>

namespace tollvane::dashboard {

/// A failure to read or change the entry. The message is written for the user, as the page shows
/// it.
class AutostartError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// What the desktop will do at the next login.
struct AutostartStatus {
    bool enabled = false;       ///< an entry named for Tollvane is there and not switched off
    std::string command;        ///< the command the entry runs, as stored; empty when none
    bool this_program = false;  ///< that command starts this very executable
    std::string location;       ///< where the entry lives (a file, a registry value), for the page
};

/// The entry as it is now. Throws AutostartError when its place cannot be found or read.
AutostartStatus autostart_status();

/// Switches starting at login on (the entry is written to start this executable, replacing any
/// earlier one) or off (the entry is removed; removing a missing entry succeeds). Throws
/// AutostartError when the entry cannot be written or removed.
void set_autostart(bool enable);

}  // namespace tollvane::dashboard
