#!/bin/sh
# The whole application in tray mode on the desktop that desktop_session_test.sh provides: the
# provider stand-in answers for OpenAI, an agent with a one-cent budget is created through the
# management API, and one proxied chat call costs more than that, so the proxy's metering raises
# the "budget cap reached" notification through the tray.
#   tray_cap_e2e.sh TOLLVANE FAKE_PROVIDER
set -eu
tollvane=$1 fake=$2
work=${TEST_WORK:?run me inside desktop_session_test.sh}/e2e
mkdir -p "$work/app" "$work/store"
cp "$tollvane" "$work/app/tollvane"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/opened.txt"\n' "$work" >"$work/browser"
chmod +x "$work/browser"

wait_for() {  # wait_for DESCRIPTION COMMAND...: polls up to 30 s
    what=$1; shift; i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1)); [ $i -lt 300 ] || { echo "timed out waiting for $what"; return 1; }
        sleep 0.1
    done
}

fake_pid= app_pid=
stop_all() {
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

key=e2e-local-key
# Everything stays on this machine, whatever outgoing proxy the environment names.
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
# Preferred ports somewhere high up; the launcher moves past taken ones and prints its choice.
base=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000 ))
PROXY_PORT=$base PORT=$((base + 20000)) LOCAL_API_KEY=$key BROWSER="$work/browser" \
TOLLVANE_STORE_DIR="$work/store" TOLLVANE_UPSTREAM_OPENAI="http://127.0.0.1:$fake_port" \
    "$work/app/tollvane" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_for "the tray" grep -q "^\[Tollvane\] Running in system tray" "$work/app.out" || {
    cat "$work/app.out" "$work/app.err"; exit 1; }
cat "$work/app.out"
proxy_port=$(sed -n 's/^\[Tollvane\] Starting proxy on port \([0-9]*\)\.\.\.$/\1/p' "$work/app.out")
wait_for "the proxy" curl --noproxy "*" -sf -o /dev/null -H "Authorization: Bearer $key" "http://127.0.0.1:$proxy_port/agents"

agent=$(curl --noproxy "*" -sf -H "Authorization: Bearer $key" -H "Content-Type: application/json" \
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
