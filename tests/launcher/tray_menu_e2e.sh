#!/bin/sh
# The application in tray mode on the desktop that desktop_session_test.sh provides, with a
# stand-in panel (status_notifier_watcher) that the icon registers with. Over the session bus, as
# a panel would: read the icon's name, title and menu, choose "Open Dashboard", then "Quit",
# which ends the application with status 0 and takes the dashboard child with it.
#   tray_menu_e2e.sh TOLLVANE STATUS_NOTIFIER_WATCHER
set -eu
tollvane=$1 watcher=$2
command -v gdbus >/dev/null 2>&1 || { echo "skipped: gdbus not installed"; exit 77; }
name=menu
. "$(dirname "$0")/desktop_app.sh"

fail() { echo "FAIL: $*"; exit 1; }

watcher_pid= app_pid=
stop_all() {
    if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
        for child in $(ps -o pid= --ppid "$app_pid" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
        kill "$app_pid" 2>/dev/null || true
    fi
    [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
}
trap stop_all EXIT

"$watcher" >"$work/watcher.out" 2>"$work/watcher.err" &
watcher_pid=$!
wait_for "the panel" grep -q '^watching' "$work/watcher.out" || { cat "$work/watcher.err"; exit 1; }

base=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000 ))
PROXY_PORT=$base PORT=$((base + 20000)) BROWSER="$work/browser" TOLLVANE_STORE_DIR="$work/store" \
    "$work/app/tollvane" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_for "the tray" grep -q "^\[Tollvane\] Running in system tray (StatusNotifier) — " "$work/app.out" || {
    cat "$work/app.out" "$work/app.err"; exit 1; }
wait_for "the icon to register" grep -q "^registered " "$work/watcher.out" || {
    cat "$work/app.out" "$work/app.err" "$work/watcher.out" "$work/watcher.err"; exit 1; }
set -- $(sed -n 's/^registered //p' "$work/watcher.out")
item_name=$1 item_path=$2
echo "icon registered as $item_name $item_path"

prop() {
    gdbus call --session --dest "$item_name" --object-path "$item_path" \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
[ "$(prop Id)" = "(<'tollvane'>,)" ] || fail "icon name is $(prop Id)"
[ "$(prop Title)" = "(<'Tollvane'>,)" ] || fail "icon title is $(prop Title)"
[ "$(prop Status)" = "(<'Active'>,)" ] || fail "icon status is $(prop Status)"
icon_dir=$(prop IconThemePath | sed -n "s/^(<'\(.*\)'>,)$/\1/p")
icon_name=$(prop IconName | sed -n "s/^(<'\(.*\)'>,)$/\1/p")
[ -s "$icon_dir/$icon_name.png" ] || fail "no icon image at $icon_dir/$icon_name.png"
menu_path=$(prop Menu | sed -n "s/.*objectpath '\([^']*\)'.*/\1/p")

layout=$(gdbus call --session --dest "$item_name" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []')
echo "menu: $layout"
# Top to bottom: the disabled title line, a separator, Open Dashboard, a separator, Quit.
entries=$(printf '%s\n' "$layout" | grep -o "<([0-9]*, {[^}]*}" | sed "s/^<([0-9]*, //")
# dbusmenu lists each entry's properties in name order; "enabled" defaults to true.
expected="{'enabled': <false>, 'label': <'🔒 Tollvane'>}
{'enabled': <true>, 'type': <'separator'>}
{'label': <'Open Dashboard'>}
{'enabled': <true>, 'type': <'separator'>}
{'label': <'Quit'>}"
[ "$entries" = "$expected" ] || fail "menu entries were
$entries"
id_of() { printf '%s\n' "$layout" | sed -n "s/.*<(\([0-9]*\), {[^}]*'label': <'$1'>[^}]*}.*/\1/p"; }
open_id=$(id_of "Open Dashboard") quit_id=$(id_of "Quit")
click() {
    gdbus call --session --dest "$item_name" --object-path "$menu_path" \
        --method com.canonical.dbusmenu.Event -- "$1" clicked '<int32 0>' 0 >/dev/null
}

# The window thread opens the dashboard once; Open Dashboard opens it again.
wait_for "the dashboard window" test -s "$work/opened.txt"
click "$open_id"
wait_for "Open Dashboard" sh -c "[ \$(wc -l <'$work/opened.txt') -ge 2 ]"
echo "opened: $(tr '\n' ' ' <"$work/opened.txt")"
[ "$(sort -u "$work/opened.txt")" = "$(sed -n 's|^\[Tollvane\] Starting dashboard on port \([0-9]*\)\.\.\.$|http://localhost:\1|p' "$work/app.out")" ] ||
    fail "opened the wrong address"

child=$(ps -o pid= --ppid "$app_pid" | tr -d ' ')
[ -n "$child" ] || fail "no dashboard child"
click "$quit_id" || true  # the application may end before it answers
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "Quit ended the application with status $status"
wait_for "the dashboard child to end" sh -c "! kill -0 $child"
[ ! -e "$icon_dir" ] || fail "the icon folder $icon_dir is left behind"
echo "PASS: Quit ended the application with status 0 and the dashboard child with it"
