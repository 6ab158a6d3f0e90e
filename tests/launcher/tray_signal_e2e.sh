#!/bin/sh
# The application in tray mode on the desktop that desktop_session_test.sh provides, ended by a
# signal instead of Quit: SIGTERM (handled: the launcher ends its dashboard child and removes the
# tray's icon folder before it goes) and SIGKILL (the child notices that the launcher is gone,
# removes the folder and ends). Each time the dashboard child is gone within a few seconds, the
# icon folder is removed, and the next start comes up on the same two ports.
#   tray_signal_e2e.sh TOLLVANE STATUS_NOTIFIER_WATCHER
set -eu
tollvane=$1 watcher=$2
name=signals
. "$(dirname "$0")/desktop_app.sh"

fail() { echo "FAIL: $*"; exit 1; }
# Gone, or a zombie that nobody collects (the orphan's new parent may not).
ended() { state=$(ps -o stat= -p "$1" 2>/dev/null || true); [ -z "$state" ] || [ "${state#Z}" != "$state" ]; }

watcher_pid= app_pid= child=
stop_all() {
    [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
    [ -n "$child" ] && kill -KILL "$child" 2>/dev/null || true
    [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
}
trap stop_all EXIT

"$watcher" >"$work/watcher.out" 2>"$work/watcher.err" &
watcher_pid=$!
wait_for "the panel" grep -q '^watching' "$work/watcher.out" || { cat "$work/watcher.err"; exit 1; }

# Above the range handed to clients and apart from the other tests' ports, so that nothing else
# takes them between the starts.
base=$(( 61000 + $(od -An -N2 -tu2 /dev/urandom) % 1500 ))
ports=
run=0
for signal in TERM KILL TERM; do
    run=$((run + 1))
    PROXY_PORT=$base PORT=$((base + 1500)) BROWSER="$work/browser" TOLLVANE_STORE_DIR="$work/store" \
        "$work/app/tollvane" >"$work/app$run.out" 2>"$work/app$run.err" &
    app_pid=$!
    wait_for "the tray" grep -q "^\[Tollvane\] Running in system tray" "$work/app$run.out" || {
        cat "$work/app$run.out" "$work/app$run.err"; exit 1; }
    these=$(sed -n 's/^\[Tollvane\] Starting \(proxy\|dashboard\) on port \([0-9]*\)\.\.\.$/\2/p' "$work/app$run.out" | tr '\n' ' ')
    [ -z "$ports" ] || [ "$these" = "$ports" ] || fail "start $run came up on ports $these, not $ports"
    ports=$these
    wait_for "the icon folder" sh -c "ls -d '$TEST_WORK'/tollvane-tray-* >/dev/null 2>&1"
    icon_dir=$(ls -d "$TEST_WORK"/tollvane-tray-*)
    # Once the dashboard is opened no stand-in browser is still on its way to write in $work.
    wait_for "the dashboard window" sh -c "[ \$(wc -l <'$work/opened.txt') -ge $run ]"
    child=$(pgrep -f -P "$app_pid" -- "--run-dashboard" || true)
    [ -n "$child" ] || fail "no dashboard child"

    kill -s "$signal" "$app_pid"
    status=0
    wait "$app_pid" || status=$?
    app_pid=
    echo "SIG$signal: the launcher ended with status $status"
    wait_for "the dashboard child to end after SIG$signal" ended "$child" || fail "the dashboard child outlived SIG$signal"
    wait_for "the icon folder to go after SIG$signal" test ! -e "$icon_dir" || fail "the icon folder $icon_dir outlived SIG$signal"
    child=
done
echo "PASS: after SIGTERM and SIGKILL the dashboard child ended, the icon folder was removed and the ports ($ports) came back"
