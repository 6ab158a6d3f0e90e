#!/usr/bin/env bash
# The Debian package as a user gets it: installed with apt-get, started from the menu's command
# with a home folder of its own, answering on the proxy and the dashboard ports with the store in
# ~/.config/tollvane, then purged without a trace. Needs root (CI runs as root).
#   tests/package/install_test.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "[package test] skipped: needs root"; exit 0; }
if dpkg-query -W -f='${Status}' tollvane 2>/dev/null | grep -q "install ok installed"; then
  echo "[package test] tollvane is installed already; not touching it" >&2; exit 1
fi

work=$(mktemp -d)
app_pid=
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -q --no-install-recommends "$@"
}
finish() {
  if [ -n "$app_pid" ]; then
    pkill -TERM -P "$app_pid" 2>/dev/null || true
    kill "$app_pid" 2>/dev/null || true
  fi
  apt purge tollvane >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "[package test] FAIL: $*" >&2; cat "$work/out" "$work/err" 2>/dev/null >&2; exit 1; }
wait_for() {  # wait_for WHAT COMMAND...: polls up to 30 s
  local what=$1 i=0; shift
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 300 ] || fail "timed out waiting for $what"
    sleep 0.1
  done
}

apt install "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
[ "$(command -v tollvane)" = /usr/bin/tollvane ] || fail "no /usr/bin/tollvane"
installed=$(dpkg-query -W -f='${Version}' tollvane)
[ "$(tollvane --version)" = "tollvane $installed" ] || fail "--version says $(tollvane --version)"
for f in /usr/share/applications/tollvane.desktop /usr/share/man/man1/tollvane.1.gz \
         /usr/share/icons/hicolor/16x16/apps/tollvane.png /usr/share/icons/hicolor/512x512/apps/tollvane.png \
         /usr/share/tollvane/web/index.html /usr/share/doc/tollvane/copyright; do
  [ -s "$f" ] || fail "$f is missing"
done

# A desktop-less start: browser-only mode, with a stand-in browser that records the address.
mkdir -p "$work/home"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened"\n' "$work" >"$work/browser"
chmod +x "$work/browser"
base=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000 ))
(cd / && exec env -i PATH=/usr/bin:/bin HOME="$work/home" BROWSER="$work/browser" \
   PROXY_PORT=$base PORT=$((base + 20000)) NO_PROXY=127.0.0.1,localhost \
   tollvane >"$work/out" 2>"$work/err") &
app_pid=$!
wait_for "the dashboard address" grep -q '^\[Tollvane\] Open http://localhost:' "$work/out"
proxy=$(sed -n 's/^\[Tollvane\] Starting proxy on port \([0-9]*\)\.\.\.$/\1/p' "$work/out")
dash=$(sed -n 's/^\[Tollvane\] Starting dashboard on port \([0-9]*\)\.\.\.$/\1/p' "$work/out")
[ -n "$proxy" ] && [ -n "$dash" ] || fail "no port lines"
answer=$(curl --noproxy '*' -sf "http://127.0.0.1:$proxy/agents") || fail "the proxy does not answer"
[ "$answer" = "[]" ] || fail "a fresh store lists agents: $answer"
curl --noproxy '*' -sf "http://127.0.0.1:$dash/" | grep -qi '<title>' || fail "the dashboard does not serve its page"
[ -s "$work/home/.config/tollvane/config.db" ] || fail "no store in ~/.config/tollvane"
wait_for "the dashboard to be opened" test -s "$work/opened"
[ ! -e /usr/bin/proxy_error.log ] || fail "a log was written beside the executable"

pkill -TERM -P "$app_pid" || true
status=0
wait "$app_pid" || status=$?
app_pid=
[ $status -eq 0 ] || fail "the application ended with $status"

apt purge tollvane >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
[ ! -e /usr/bin/tollvane ] && [ ! -e /usr/share/tollvane ] || fail "files are left after purge"
echo "[package test] PASS: $(basename "$deb") installs, serves from ~/.config/tollvane and purges cleanly"
