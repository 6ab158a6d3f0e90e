// The Windows tray's pieces that can be checked without a taskbar: the icon made from the drawn
// mark and the notification-area records (NOTIFYICONDATAW) it hands to Shell_NotifyIconW.
// Exposed for the tests; the tray itself is load_tray() of tray.hpp. Windows only.
#pragma once

// <windows.h> first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "launcher/tray_image.hpp"

namespace tollvane::launcher::detail {

/// The message the icon sends to the tray's window (mouse and keyboard on the icon).
inline constexpr UINT TRAY_CALLBACK = WM_APP + 1;
/// The icon's id within the tray's window.
inline constexpr UINT TRAY_ICON_ID = 1;

/// An icon of `image`: a 32-bit colour bitmap with its alpha and an empty mask. The caller
/// destroys it. Answers null when the system cannot make it.
HICON icon_from_image(const TrayImage& image);

/// The record that adds the icon: window, id, callback message, icon and tooltip (`tip`, UTF-8,
/// cut to what the record holds), shown as the standard tooltip.
NOTIFYICONDATAW icon_data(HWND window, HICON icon, const std::string& tip);

/// The record that shows a balloon notification (an information balloon; Windows 10 and 11
/// show it as a toast) with `title` and `message` (UTF-8, each cut to what the record holds,
/// never in the middle of a letter).
NOTIFYICONDATAW balloon_data(HWND window, const std::string& title, const std::string& message);

/// `text` (UTF-8) as UTF-16 cut to at most `capacity` - 1 units, never inside a surrogate pair.
std::wstring fit_utf16(const std::string& text, std::size_t capacity);

}  // namespace tollvane::launcher::detail
