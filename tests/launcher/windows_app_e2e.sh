#!/bin/sh
# The Windows executable as a user starts it, under Wine: laid out as the installer lays it out
# (web\ beside tollvane.exe), its "[Tollvane] " lines on a redirected standard output, the
# provider stand-in answering for OpenAI. An agent with a one-cent budget makes one proxied call
# that costs more; the next call is refused before it leaves the machine.
#   tray:         on a display (Xvfb): the tray icon is added to the notification area, the
#                 dashboard window is opened, and the cap raises a balloon notification
#                 (seen in Wine's systray trace: a NIM_MODIFY, the balloon, after the call).
#   browser-only: without a display there is no notification area: the launcher says so and
#                 names the dashboard's address.
# In both the dashboard answers, and ending the launcher ends its dashboard child (job object).
#   windows_app_e2e.sh tray|browser-only WINE TOLLVANE_EXE FAKE_PROVIDER_EXE WEB_DIR
set -eu
mode=$1 wine=$2 exe=$3 fake=$4 web=$5
TEST_WORK=$(mktemp -d "${TMPDIR:-/tmp}/tollvane-windows-XXXXXX")
name=$mode tollvane=$exe
. "$(dirname "$0")/desktop_app.sh"
mv "$work/app/tollvane" "$work/app/tollvane.exe"
cp -r "$web" "$work/app/web"
# Wine hands the default browser to xdg-open: the stand-in browser records the address instead.
mkdir -p "$work/bin"
ln -s "$work/browser" "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

fake_pid= app_pid=
stop_all() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
    rm -rf "$TEST_WORK"
}
trap stop_all EXIT
show() { echo "--- app.out"; cat "$work/app.out"; echo "--- app.err"; grep -v ':trace:' "$work/app.err" || true; }

# 100,000 input tokens of gpt-4o cost far more than one cent.
"$wine" "$fake" --input 100000 --output 1000 >"$work/fake.out" 2>"$work/fake.err" </dev/null &
fake_pid=$!
wait_for "the provider stand-in" grep -q '^listening ' "$work/fake.out"
fake_port=$(sed -n 's/^listening \([0-9]*\).*/\1/p' "$work/fake.out")

if [ "$mode" = browser-only ]; then unset DISPLAY; fi
key=e2e-local-key
management_key=e2e-management-key  # what creates agents; tools hold only the local key
base=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000 ))
PROXY_PORT=$base PORT=$((base + 20000)) LOCAL_API_KEY=$key TOLLVANE_MANAGEMENT_KEY=$management_key TOLLVANE_STORE_DIR="$work/store" \
TOLLVANE_UPSTREAM_OPENAI="http://127.0.0.1:$fake_port" WINEDEBUG=-all,+systray \
    "$wine" "$work/app/tollvane.exe" >"$work/app.out" 2>"$work/app.err" </dev/null &
app_pid=$!
if [ "$mode" = tray ]; then
    wait_for "the tray" grep -q "^\[Tollvane\] Running in system tray" "$work/app.out" || { show; exit 1; }
    grep -q 'Shell_NotifyIconW dwMessage = 0,' "$work/app.err" || { show; echo "FAIL: no icon added"; exit 1; }
else
    wait_for "browser-only mode" grep -q "^\[Tollvane\] Open http://localhost:" "$work/app.out" || { show; exit 1; }
    grep -q "running in browser-only mode" "$work/app.out" || { show; exit 1; }
fi
cat "$work/app.out"
proxy_port=$(sed -n 's/^\[Tollvane\] Starting proxy on port \([0-9]*\)\.\.\..*/\1/p' "$work/app.out")
dashboard_port=$(sed -n 's/^\[Tollvane\] Starting dashboard on port \([0-9]*\)\.\.\..*/\1/p' "$work/app.out")
[ -n "$proxy_port" ] && [ -n "$dashboard_port" ] || { show; echo "FAIL: ports not named"; exit 1; }
wait_for "the proxy" curl --noproxy "*" -sf -o /dev/null -H "Authorization: Bearer $key" "http://127.0.0.1:$proxy_port/agents"
wait_for "the dashboard" curl --noproxy "*" -sf -o /dev/null "http://127.0.0.1:$dashboard_port/"
echo "dashboard answers on port $dashboard_port"

agent=$(curl --noproxy "*" -sf -H "Authorization: Bearer $management_key" -H "Content-Type: application/json" \
    -d '{"name": "Demo agent", "provider": "openai", "api_key": "sk-e2e", "limit_usd": 0.01}' \
    "http://127.0.0.1:$proxy_port/agents")
agent_id=$(printf '%s' "$agent" | sed -n 's/^{"id": *"\([^"]*\)".*/\1/p')
[ -n "$agent_id" ] || { echo "FAIL: no agent id in $agent"; exit 1; }
notices_before=$(grep -c 'Shell_NotifyIconW dwMessage = 1,' "$work/app.err" || true)
status=$(curl --noproxy "*" -s -o "$work/answer.json" -w '%{http_code}' -H "Authorization: Bearer $key" \
    -H "Content-Type: application/json" \
    -d '{"model": "gpt-4o", "messages": [{"role": "user", "content": "hello"}]}' \
    "http://127.0.0.1:$proxy_port/proxy/$agent_id/v1/chat/completions")
[ "$status" = 200 ] || { show; echo "FAIL: the proxied call answered $status"; exit 1; }
echo "proxied call answered: $(head -c 120 "$work/answer.json")"
status=$(curl --noproxy "*" -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" \
    -H "Content-Type: application/json" -d '{"model": "gpt-4o", "messages": []}' \
    "http://127.0.0.1:$proxy_port/proxy/$agent_id/v1/chat/completions")
echo "second call refused with $status"
[ "$status" != 200 ] || { echo "FAIL: the spent agent was not stopped"; exit 1; }
spent=$(curl --noproxy "*" -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$proxy_port/agents/$agent_id")
case $spent in *'"status":"limit_reached"'*|*'"status": "limit_reached"'*) ;; *) echo "FAIL: agent not at its cap: $spent"; exit 1;; esac

if [ "$mode" = tray ]; then
    notices() { [ "$(grep -c 'Shell_NotifyIconW dwMessage = 1,' "$work/app.err")" -gt "$notices_before" ]; }
    wait_for "the cap notification" notices || { show; echo "FAIL: no balloon after the cap"; exit 1; }
    echo "cap notification raised (Shell_NotifyIconW NIM_MODIFY)"
    wait_for "the dashboard window" test -s "$work/opened.txt" || { show; exit 1; }
    echo "dashboard window opened at $(head -n1 "$work/opened.txt")"
fi

# The launcher ends; its job object ends the dashboard with it.
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
gone() { ! curl --noproxy "*" -s -o /dev/null "http://127.0.0.1:$dashboard_port/"; }
wait_for "the dashboard to end with the launcher" gone || { echo "FAIL: the dashboard outlived the launcher"; exit 1; }
echo "PASS"
