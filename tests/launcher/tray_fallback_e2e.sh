#!/bin/sh
# The application on desktops where no panel shows StatusNotifier icons, on the desktop that
# desktop_session_test.sh provides:
#   xembed: a stand-in XEmbed panel (xembed_tray) owns the system tray selection. The icon docks
#     there; a right click opens the menu, whose Open Dashboard and Quit work (xdotool clicks
#     and types as a person would).
#   none: a StatusNotifier watcher runs, but no panel has registered with it (--no-host). No icon
#     is made; the application says it runs browser-only and opens the dashboard.
#   tray_fallback_e2e.sh xembed TOLLVANE XEMBED_TRAY
#   tray_fallback_e2e.sh none TOLLVANE STATUS_NOTIFIER_WATCHER
set -eu
mode=$1 tollvane=$2 panel=$3
name="$mode"
. "$(dirname "$0")/desktop_app.sh"

fail() { echo "FAIL: $*"; cat "$work/app.out" "$work/app.err" 2>/dev/null; exit 1; }

panel_pid= app_pid=
stop_all() {
    if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
        for child in $(ps -o pid= --ppid "$app_pid" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
        kill "$app_pid" 2>/dev/null || true
    fi
    [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null || true
}
trap stop_all EXIT

case $mode in
    xembed)
        command -v xdotool >/dev/null 2>&1 || { echo "skipped: xdotool not installed"; exit 77; }
        "$panel" >"$work/panel.out" 2>"$work/panel.err" &
        panel_pid=$!
        wait_for "the panel" grep -q '^tray ' "$work/panel.out" || { cat "$work/panel.err"; exit 1; }
        ;;
    none)
        "$panel" --no-host >"$work/panel.out" 2>"$work/panel.err" &
        panel_pid=$!
        wait_for "the watcher" grep -q '^watching' "$work/panel.out" || { cat "$work/panel.err"; exit 1; }
        ;;
    *) echo "unknown mode $mode"; exit 2 ;;
esac

base=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000 ))
PROXY_PORT=$base PORT=$((base + 20000)) BROWSER="$work/browser" TOLLVANE_STORE_DIR="$work/store" \
    "$work/app/tollvane" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_for "the dashboard line" grep -q '^\[Tollvane\] Starting dashboard on port' "$work/app.out" || fail "no start"
port=$(sed -n 's/^\[Tollvane\] Starting dashboard on port \([0-9]*\)\.\.\.$/\1/p' "$work/app.out")
wait_for "the dashboard to be opened" test -s "$work/opened.txt" || fail "the dashboard was not opened"
[ "$(cat "$work/opened.txt")" = "http://localhost:$port" ] || fail "opened $(cat "$work/opened.txt")"

if [ "$mode" = none ]; then
    wait_for "the mode lines" grep -q '^\[Tollvane\] Open http' "$work/app.out" || fail "no browser-only lines"
    [ "$(sed -n 3,4p "$work/app.out")" = "[Tollvane] system tray (StatusNotifier host or XEmbed panel) not found — running in browser-only mode.
[Tollvane] Open http://localhost:$port in your browser." ] || fail "wrong mode lines"
    ! grep -q '^registered' "$work/panel.out" || fail "an icon registered where no panel shows it"
    child=$(ps -o pid= --ppid "$app_pid" | tr -d ' ')
    [ -n "$child" ] || fail "no dashboard child"
    kill "$child"
    status=0
    wait "$app_pid" || status=$?
    app_pid=
    [ "$status" -eq 0 ] || fail "browser-only mode ended with status $status"
    echo "PASS: without a StatusNotifier host or XEmbed panel the application runs browser-only"
    exit 0
fi

wait_for "the tray line" grep -q '^\[Tollvane\] Running in system tray' "$work/app.out" || fail "no tray line"
[ "$(sed -n 3p "$work/app.out")" = "[Tollvane] Running in system tray (XEmbed) — right-click the icon to open dashboard." ] ||
    fail "wrong tray line"
wait_for "the icon to dock" grep -q '^docked ' "$work/panel.out" || fail "the icon never docked"
set -- $(sed -n 's/^docked //p' "$work/panel.out")
[ "$2" = tollvane ] || fail "the docked window is named $2"
echo "icon docked as window $1"
icon_folder=$(ls -d "$TEST_WORK"/tollvane-tray-* 2>/dev/null | head -1)
[ -s "$icon_folder/tollvane.png" ] || fail "no icon image in $icon_folder"

# The icon sits at the panel's top left. Up from an unselected menu reaches the last entry (Quit),
# once more the one above it (Open Dashboard): the title line and the separators are skipped.
menu() {
    xdotool mousemove 12 12 click 3
    sleep 0.5
    xdotool key "$@"
}
menu Up Up Return
wait_for "Open Dashboard" sh -c "[ \$(wc -l <'$work/opened.txt') -ge 2 ]" || fail "Open Dashboard did nothing"
[ "$(sort -u "$work/opened.txt")" = "http://localhost:$port" ] || fail "opened the wrong address"
child=$(ps -o pid= --ppid "$app_pid" | tr -d ' ')
[ -n "$child" ] || fail "no dashboard child"
menu Up Return
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "Quit ended the application with status $status"
wait_for "the dashboard child to end" sh -c "! kill -0 $child"
[ ! -e "$icon_folder" ] || fail "the icon folder $icon_folder is left behind"
wait_for "the icon to leave the panel" grep -q '^undocked ' "$work/panel.out" || fail "the icon stayed"
echo "PASS: the XEmbed icon docked, Open Dashboard and Quit work from its menu"
