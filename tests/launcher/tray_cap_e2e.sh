#!/bin/sh
# The whole application on the desktop that desktop_session_test.sh provides: the provider
# stand-in answers for OpenAI, an agent with a one-cent budget is created through the management
# API, and one proxied chat call costs more than that, so the proxy's metering raises the "budget
# cap reached" notification. With a stand-in panel (STATUS_NOTIFIER_WATCHER) the application runs
# in tray mode; without one, on a desktop with no tray at all, it runs browser-only and the
# notification is shown all the same.
#   tray_cap_e2e.sh TOLLVANE FAKE_PROVIDER [STATUS_NOTIFIER_WATCHER]
set -eu
tollvane=$1 fake=$2 watcher=${3:-}
name=e2e
. "$(dirname "$0")/desktop_app.sh"

fake_pid= app_pid= watcher_pid=
stop_all() {
    [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
    if [ -n "$app_pid" ]; then
        for child in $(ps -o pid= --ppid "$app_pid" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
        kill "$app_pid" 2>/dev/null || true
    fi
    [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
}
trap stop_all EXIT

# 100,000 input tokens of gpt-4o cost far more than one cent.
"$fake" --input 100000 --output 1000 >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
wait_for "the provider stand-in" grep -q '^listening ' "$work/fake.out"
fake_port=$(sed -n 's/^listening //p' "$work/fake.out")

if [ -n "$watcher" ]; then
    "$watcher" >"$work/watcher.out" 2>"$work/watcher.err" &
    watcher_pid=$!
    wait_for "the panel" grep -q '^watching' "$work/watcher.out"
fi

key=e2e-local-key
management_key=e2e-management-key  # what creates agents; tools hold only the local key
# Preferred ports somewhere high up; the launcher moves past taken ones and prints its choice.
base=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000 ))
PROXY_PORT=$base PORT=$((base + 20000)) LOCAL_API_KEY=$key TOLLVANE_MANAGEMENT_KEY=$management_key BROWSER="$work/browser" \
TOLLVANE_STORE_DIR="$work/store" TOLLVANE_UPSTREAM_OPENAI="http://127.0.0.1:$fake_port" \
    "$work/app/tollvane" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
if [ -n "$watcher" ]; then
    wait_for "the tray" grep -q "^\[Tollvane\] Running in system tray" "$work/app.out" || {
        cat "$work/app.out" "$work/app.err"; exit 1; }
else
    wait_for "browser-only mode" grep -q "^\[Tollvane\] Open http" "$work/app.out" || {
        cat "$work/app.out" "$work/app.err"; exit 1; }
fi
cat "$work/app.out"
proxy_port=$(sed -n 's/^\[Tollvane\] Starting proxy on port \([0-9]*\)\.\.\.$/\1/p' "$work/app.out")
wait_for "the proxy" curl --noproxy "*" -sf -o /dev/null -H "Authorization: Bearer $key" "http://127.0.0.1:$proxy_port/agents"

agent=$(curl --noproxy "*" -sf -H "Authorization: Bearer $management_key" -H "Content-Type: application/json" \
    -d '{"name": "Demo agent", "provider": "openai", "api_key": "sk-e2e", "limit_usd": 0.01}' \
    "http://127.0.0.1:$proxy_port/agents")
agent_id=$(printf '%s' "$agent" | sed -n 's/^{"id": *"\([^"]*\)".*/\1/p')
[ -n "$agent_id" ] || { echo "FAIL: no agent id in $agent"; exit 1; }
echo "agent $agent_id created"
curl --noproxy "*" -sf -o "$work/answer.json" -H "Authorization: Bearer $key" -H "Content-Type: application/json" \
    -d '{"model": "gpt-4o", "messages": [{"role": "user", "content": "hello"}]}' \
    "http://127.0.0.1:$proxy_port/proxy/$agent_id/v1/chat/completions"
echo "proxied call answered: $(head -c 200 "$work/answer.json")"
# The next call meets the spent budget before anything leaves the machine.
status=$(curl --noproxy "*" -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" \
    -H "Content-Type: application/json" -d '{"model": "gpt-4o", "messages": []}' \
    "http://127.0.0.1:$proxy_port/proxy/$agent_id/v1/chat/completions")
echo "second call refused with $status"
[ "$status" != 200 ] || { echo "FAIL: the spent agent was not stopped"; exit 1; }
wait_for "the dashboard window" test -s "$work/opened.txt"
echo "dashboard opened at $(cat "$work/opened.txt")"
