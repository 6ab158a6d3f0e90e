#!/bin/sh
# Runs a command on a private desktop: an Xvfb display, a session bus and the dunst notification
# daemon, with dbus-monitor recording every Notify call. Then checks that a notification with
# the given title and message went out, and that none with the unwanted title did; an empty
# TITLE checks nothing but the command's own status.
#   desktop_session_test.sh TITLE MESSAGE UNWANTED_TITLE -- COMMAND [ARG ...]
# Exit status 77 (skipped) when the desktop tools are missing.
set -eu
title=$1 message=$2 unwanted=$3
shift 3
[ "$1" = "--" ] && shift
for tool in Xvfb dbus-run-session dbus-monitor dbus-send dunst; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool not installed"; exit 77; }
done

work=$(mktemp -d)
export TEST_WORK="$work"
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display number and writes it once the server accepts clients.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
i=0
while [ ! -s "$work/display" ]; do
    i=$((i + 1)); [ $i -lt 300 ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
    sleep 0.1
done
export DISPLAY=":$(cat "$work/display")"
# Keep desktop lookups away from the machine's own settings and browsers.
mkdir -p "$work/home" "$work/data" "$work/config"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_DATA_DIRS="$work/data" \
       XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config" XDG_RUNTIME_DIR="$work"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION WAYLAND_DISPLAY
export NO_AT_BRIDGE=1  # no accessibility bus in this bare session
chmod 700 "$work"

export TITLE="$title" MESSAGE="$message"
dbus-run-session -- sh -eu -c '
    dbus-monitor --session "type=method_call,interface=org.freedesktop.Notifications,member=Notify" \
        >"$TEST_WORK/notify.log" 2>&1 &
    monitor=$!
    dunst >"$TEST_WORK/dunst.log" 2>&1 &
    daemon=$!
    i=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null \
            | grep -q "boolean true"; do
        i=$((i + 1)); [ $i -lt 300 ] || { echo "dunst did not start"; cat "$TEST_WORK/dunst.log"; exit 1; }
        sleep 0.1
    done
    # dbus-monitor is listening once it has printed its own NameAcquired signal.
    i=0
    until grep -q NameAcquired "$TEST_WORK/notify.log" 2>/dev/null || [ $i -ge 50 ]; do
        i=$((i + 1)); sleep 0.1
    done
    status=0
    "$@" || status=$?
    [ $status -eq 77 ] && exit 77
    [ $status -eq 0 ] || { echo "command failed with $status"; exit 1; }
    i=0
    until [ -z "$TITLE" ] || grep -qF "string \"$MESSAGE\"" "$TEST_WORK/notify.log" || [ $i -ge 300 ]; do
        i=$((i + 1)); sleep 0.1
    done
    # What the daemon did with it: shown now, waiting to be shown, or already in its history.
    if command -v dunstctl >/dev/null 2>&1; then
        echo $(( $(dunstctl count displayed) + $(dunstctl count waiting) + $(dunstctl count history) )) \
            >"$TEST_WORK/shown"
    fi
    kill $monitor $daemon 2>/dev/null || true
' desktop "$@" || exit $?

[ -n "$title" ] || exit 0
echo "--- Notify calls seen on the session bus:"
grep -A12 "member=Notify" "$work/notify.log" || true
grep -qF "string \"$title\"" "$work/notify.log" || { echo "FAIL: no notification titled '$title'"; exit 1; }
grep -qF "string \"$message\"" "$work/notify.log" || { echo "FAIL: no notification saying '$message'"; exit 1; }
if grep -qF "string \"$unwanted\"" "$work/notify.log"; then
    echo "FAIL: a notification titled '$unwanted' was shown"; exit 1
fi
if [ -f "$work/shown" ]; then
    echo "--- notifications held by dunst: $(cat "$work/shown")"
    [ "$(cat "$work/shown")" -ge 1 ] || { echo "FAIL: dunst shows no notification"; exit 1; }
fi
echo "PASS: the notification reached the desktop's notification service"
