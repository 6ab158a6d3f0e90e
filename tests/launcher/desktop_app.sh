# Shared by the desktop scripts that run the whole application (sourced, not run): a folder of
# its own under the session's TEST_WORK with a copy of the executable, a store and a stand-in
# browser that records each address it is asked to open in $work/opened.txt, and polling.
#   name=NAME tollvane=EXECUTABLE; . desktop_app.sh    sets work, the folder
work=${TEST_WORK:?run me inside desktop_session_test.sh}/${name:?}
mkdir -p "$work/app" "$work/store"
cp "${tollvane:?}" "$work/app/tollvane"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/opened.txt"\n' "$work" >"$work/browser"
chmod +x "$work/browser"
# Everything stays on this machine, whatever outgoing proxy the environment names.
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

wait_for() {  # wait_for DESCRIPTION COMMAND...: polls up to 30 s
    what=$1; shift; i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1)); [ $i -lt 300 ] || { echo "timed out waiting for $what"; return 1; }
        sleep 0.1
    done
}
