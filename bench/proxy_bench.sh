#!/usr/bin/env bash
# Proxy overhead benchmark: what Tollvane adds to a chat call, next to a plain nginx relay.
#
# Three paths to the same loopback provider stand-in are measured side by side in one run:
#   direct    the client talks to the stand-in itself;
#   nginx     through nginx as a plain relay (no metering, kept-alive upstream connections);
#   tollvane  through Tollvane's chat route with metering on (key check, caps, charge per call).
# It prints the added latency (through minus direct, p50 and p99) of a non-streamed 2 KB chat call
# at concurrency 1 and 16 (also through an agent with a hard limit, "held": each call then holds
# the most it can cost until its charge, for the same run's comparison of the two), the peak requests per second at concurrency 16, the time added to a
# 1 MB request body, time to first byte and total time of a 500-chunk stream, and Tollvane's peak
# resident memory; each Tollvane figure is printed with its target and PASS or MISS. An unpaced
# stream (no wait between chunks, through an agent of provider "custom") shows whether the relay
# keeps up with a provider that sends as fast as it can.
#
# How to run (from the repository root; a whole run takes about a minute):
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-bench --target tollvane fake_provider latency_client
#   bench/proxy_bench.sh [BUILD_DIR]          # BUILD_DIR defaults to ./build-bench
#   bench/proxy_bench.sh --profile [BUILD_DIR] # then profiles Tollvane: perf samples under
#                                              # load, and a callgrind pass; both files are kept
#                                              # in BUILD_DIR/bench-profile
# KEEP_WORK=1 keeps the temporary folder (logs, raw client output, the store) for a look after.
# The load client (latency_client) is taken from BUILD_DIR/bench when the build made it, else it
# is compiled by this script into BUILD_DIR/bench-tools. Needs nginx (nginx-light), curl and node;
# wrk is used for the peak rate when installed; --profile uses perf (linux-perf) when it can
# sample, and valgrind.
#
# Settings (environment): BENCH_FAKE_PROVIDER and BENCH_TOLLVANE name the executables to use
# instead of those in BUILD_DIR; BENCH_BASELINE names a second Tollvane executable (an earlier
# build) measured in the same run, in the same phases, as "baseline", for a before-and-after
# comparison under the same machine load (the targets are checked for BENCH_TOLLVANE only); BENCH_QUICK=1 runs a shorter, noisier pass; BENCH_CHUNK_DELAY_MS
# (default 1) paces the stream; BENCH_NGINX_WORKERS (default 1; Tollvane serves on several
# event loops, half the hardware threads from 1 to 4, so set it to that count for a like-for-like
# peak rate).
# Everything listens on 127.0.0.1 only; every process started here is stopped on exit; every
# load phase has a fixed request count or duration. It is a benchmark, not a test: machine noise
# moves the figures, so nothing here fails a build.
set -euo pipefail

PROFILE=0
if [ "${1:-}" = "--profile" ]; then
    PROFILE=1
    shift
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-bench}" 2>/dev/null && pwd) || {
    echo "proxy_bench: build folder ${1:-$ROOT/build-bench} not found" >&2
    exit 2
}
QUICK=${BENCH_QUICK:-0}
CHUNK_DELAY_MS=${BENCH_CHUNK_DELAY_MS:-1}
NGINX_WORKERS=${BENCH_NGINX_WORKERS:-1}
LOCAL_KEY=${LOCAL_API_KEY:-lantern-bay-cobalts}
MANAGEMENT_KEY=bench-management-key  # creates the agents; the calls carry the local key
STREAM_CHUNKS=500

if [ "$QUICK" = 1 ]; then
    N_C1=2000 N_C16=8000 N_BIG=60 N_STREAM=3 WRK_SECS=1 ROUNDS=4
else
    N_C1=8000 N_C16=32000 N_BIG=300 N_STREAM=6 WRK_SECS=3 ROUNDS=8
fi

log() { echo "[bench] $*" >&2; }
die() {
    echo "proxy_bench: $*" >&2
    exit 1
}

for tool in nginx curl node; do
    command -v "$tool" >/dev/null || die "$tool is not installed (scripts/setup installs it)"
done

find_exe() {  # name, candidate paths...
    local name=$1
    shift
    for p in "$@"; do
        if [ -x "$p" ]; then
            echo "$p"
            return 0
        fi
    done
    find "$BUILD" -type f -name "$name" -perm -u+x 2>/dev/null | head -1
}

FAKE=$(find_exe fake_provider ${BENCH_FAKE_PROVIDER:-} "$BUILD/tests/support/fake_provider")
[ -n "$FAKE" ] || die "fake_provider not built in $BUILD (cmake --build $BUILD --target fake_provider)"
TOLLVANE=$(find_exe tollvane ${BENCH_TOLLVANE:-} "$BUILD/src/launcher/tollvane")
[ -n "$TOLLVANE" ] || log "tollvane not built in $BUILD: measuring direct and nginx only"

CLIENT="$BUILD/bench/latency_client"
if [ ! -x "$CLIENT" ]; then
    CLIENT="$BUILD/bench-tools/latency_client"
    if [ ! -x "$CLIENT" ] || [ "$ROOT/bench/latency_client.cpp" -nt "$CLIENT" ]; then
        log "compiling latency_client into $BUILD/bench-tools"
        mkdir -p "$BUILD/bench-tools"
        g++ -std=c++20 -O2 -Wall -Wextra -Werror -DBOOST_ASIO_NO_DEPRECATED \
            "$ROOT/bench/latency_client.cpp" -o "$CLIENT" -pthread
    fi
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/proxy-bench.XXXXXX")
PIDS=()
GROUPS_STARTED=()
cleanup() {
    local pid
    for pid in "${GROUPS_STARTED[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}" "${GROUPS_STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ "${KEEP_WORK:-0}" = 1 ]; then log "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

wait_for_line() {  # file, regex, seconds → prints the first match
    local file=$1 re=$2 secs=$3 i
    for ((i = 0; i < secs * 20; i++)); do
        if grep -Eo "$re" "$file" 2>/dev/null | head -1 | grep .; then return 0; fi
        sleep 0.05
    done
    return 1
}

wait_for_http() {  # url, seconds
    local url=$1 secs=$2 i
    for ((i = 0; i < secs * 20; i++)); do
        if curl -s -o /dev/null --max-time 1 "$url"; then return 0; fi
        sleep 0.05
    done
    return 1
}

# ---- the provider stand-in ----------------------------------------------------------------
"$FAKE" --port 0 --threads 4 --chunks "$STREAM_CHUNKS" --chunk-delay-ms "$CHUNK_DELAY_MS" \
    >"$WORK/fake.out" 2>"$WORK/fake.err" &
PIDS+=($!)
FAKE_PORT=$(wait_for_line "$WORK/fake.out" 'listening [0-9]+' 10 | awk '{print $2}') ||
    die "fake_provider did not start: $(cat "$WORK/fake.err")"
log "provider stand-in on 127.0.0.1:$FAKE_PORT"
# A second stand-in streams without pauses, to show the relay's own cost per stream line.
"$FAKE" --port 0 --threads 2 --chunks "$STREAM_CHUNKS" --chunk-delay-ms 0 \
    >"$WORK/fast.out" 2>"$WORK/fast.err" &
PIDS+=($!)
FAST_PORT=$(wait_for_line "$WORK/fast.out" 'listening [0-9]+' 10 | awk '{print $2}') ||
    die "fake_provider did not start: $(cat "$WORK/fast.err")"

# ---- nginx as a plain relay ---------------------------------------------------------------
NGINX_DIR="$WORK/nginx"
mkdir -p "$NGINX_DIR"
NGINX_PORT=$(free_port)
USER_LINE=""
# Run as root, the master hands the workers to an unprivileged user.
if [ "$(id -u)" -eq 0 ]; then USER_LINE="user nobody nogroup;"; fi
sed -e "s#@DIR@#$NGINX_DIR#g" -e "s#@PORT@#$NGINX_PORT#g" -e "s#@UPSTREAM_PORT@#$FAKE_PORT#g" \
    -e "s#@WORKERS@#$NGINX_WORKERS#g" -e "s#@USER_LINE@#$USER_LINE#g" \
    "$ROOT/bench/nginx/relay.conf.in" >"$NGINX_DIR/nginx.conf"
nginx -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" -e "$NGINX_DIR/error.log" \
    >"$NGINX_DIR/stdout" 2>&1 &
PIDS+=($!)
wait_for_http "http://127.0.0.1:$NGINX_PORT/v1/models" 10 ||
    die "nginx did not start: $(cat "$NGINX_DIR/error.log" "$NGINX_DIR/stdout" 2>/dev/null)"
log "nginx relay on 127.0.0.1:$NGINX_PORT"

# ---- Tollvane -----------------------------------------------------------------------------
TV_PID=""
TV_PORT=""
AGENT=""
TV_STORE="$WORK/store"  # the store folder and the output files of the instance started next
TV_OUT="$WORK/tollvane"
start_tollvane() {  # extra command words (e.g. valgrind ...) before the executable
    TV_PORT=$(free_port)
    local dash_port
    dash_port=$(free_port)
    mkdir -p "$TV_STORE"
    # Hosted mode: no tray, no window, no browser; the proxy and the dashboard child only.
    env -u DISPLAY -u WAYLAND_DISPLAY BROWSER=true REPL_ID=proxy-bench \
        PROXY_PORT="$TV_PORT" PORT="$dash_port" LOCAL_API_KEY="$LOCAL_KEY" TOLLVANE_MANAGEMENT_KEY="$MANAGEMENT_KEY" \
        TOLLVANE_STORE_DIR="$TV_STORE" TOLLVANE_UPSTREAM_OPENAI="http://127.0.0.1:$FAKE_PORT" \
        setsid "$@" "$TOLLVANE" >"$TV_OUT.out" 2>"$TV_OUT.err" &
    TV_PID=$!
    GROUPS_STARTED+=("$TV_PID")
    # The launcher moves up to the next free port when the one asked for is taken; it says which.
    local said
    if said=$(wait_for_line "$TV_OUT.out" '(on port |127\.0\.0\.1:)[0-9]+' 20); then
        TV_PORT=$(grep -Eo '[0-9]+$' <<<"$said")
    fi
    wait_for_http "http://127.0.0.1:$TV_PORT/agents" 30 || return 1
}

new_agent() {  # JSON fields after name → prints the new agent's id
    local answer id key
    # A baseline build from before the management key creates agents with the local key.
    for key in "$MANAGEMENT_KEY" "$LOCAL_KEY"; do
        answer=$(curl -s --max-time 10 -X POST "http://127.0.0.1:$TV_PORT/agents" \
            -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
            -d "{\"name\":\"bench\",$1,\"api_key\":\"sk-bench-0000000000000000\",\"limit_usd\":1000000000,\"period\":\"total\"}") ||
            return 1
        id=$(node -e 'try{const a=JSON.parse(process.argv[1]);if(a.id)console.log(a.id)}catch(e){}' "$answer")
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
    done
}
create_agent() {
    AGENT=$(new_agent '"provider":"openai"')
    [ -n "$AGENT" ] || return 1
    # The unpaced stand-in is reached as an OpenAI-compatible endpoint of its own.
    FAST_AGENT=$(new_agent "\"provider\":\"custom\",\"base_url\":\"http://127.0.0.1:$FAST_PORT/v1\"") || true
    # The same calls through an agent that never spends past its limit: every call holds.
    HELD_AGENT=$(new_agent '"provider":"openai","hard_limit":true') || true
}

TOLLVANE_OK=0
if [ -n "$TOLLVANE" ]; then
    if start_tollvane && create_agent; then
        code=$(curl -s -o "$WORK/probe.json" -w '%{http_code}' --max-time 10 -X POST \
            "http://127.0.0.1:$TV_PORT/proxy/$AGENT/v1/chat/completions" \
            -H "Authorization: Bearer $LOCAL_KEY" -H 'Content-Type: application/json' \
            -d '{"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]}' || true)
        if [ "$code" = 200 ]; then
            TOLLVANE_OK=1
            log "tollvane on 127.0.0.1:$TV_PORT (pid $TV_PID), agent $AGENT"
        else
            log "tollvane's chat route answered $code: $(head -c 300 "$WORK/probe.json")"
        fi
    else
        log "tollvane did not come up: $(tail -5 "$WORK/tollvane.err" "$WORK/tollvane.out" 2>/dev/null)"
    fi
fi

# ---- the baseline: an earlier Tollvane build, measured beside the current one -------------
BASE_OK=0
if [ -n "${BENCH_BASELINE:-}" ] && [ "$TOLLVANE_OK" = 1 ]; then
    [ -x "$BENCH_BASELINE" ] || die "BENCH_BASELINE $BENCH_BASELINE is not an executable"
    saved=("$TOLLVANE" "$TV_PID" "$TV_PORT" "$AGENT" "${FAST_AGENT:-}" "${HELD_AGENT:-}")
    TOLLVANE=$BENCH_BASELINE
    TV_STORE="$WORK/store-baseline"
    TV_OUT="$WORK/baseline"
    FAST_AGENT=""
    if start_tollvane && create_agent; then
        BASE_OK=1
        BASE_PID=$TV_PID BASE_PORT=$TV_PORT BASE_AGENT=$AGENT BASE_FAST_AGENT=$FAST_AGENT
        log "baseline $BENCH_BASELINE on 127.0.0.1:$BASE_PORT (pid $BASE_PID), agent $BASE_AGENT"
    else
        log "the baseline did not come up: $(tail -5 "$TV_OUT.err" "$TV_OUT.out" 2>/dev/null)"
    fi
    TOLLVANE=${saved[0]} TV_PID=${saved[1]} TV_PORT=${saved[2]} AGENT=${saved[3]} FAST_AGENT=${saved[4]}
    HELD_AGENT=${saved[5]}
    TV_STORE="$WORK/store"
    TV_OUT="$WORK/tollvane"
fi

# ---- measuring ----------------------------------------------------------------------------
CHAT=/v1/chat/completions
TARGETS=(--target "direct=$FAKE_PORT$CHAT" --target "nginx=$NGINX_PORT$CHAT")
if [ "$BASE_OK" = 1 ]; then TARGETS+=(--target "baseline=$BASE_PORT/proxy/$BASE_AGENT$CHAT"); fi
if [ "$TOLLVANE_OK" = 1 ]; then TARGETS+=(--target "tollvane=$TV_PORT/proxy/$AGENT$CHAT"); fi
AUTH=(--header "Authorization: Bearer $LOCAL_KEY")
HELD=()
if [ "$TOLLVANE_OK" = 1 ] && [ -n "${HELD_AGENT:-}" ]; then
    HELD=(--target "held=$TV_PORT/proxy/$HELD_AGENT$CHAT")
fi

measure() {  # name, client options... → results in $WORK/NAME.txt
    local name=$1
    shift
    log "measuring $name"
    "$CLIENT" "${TARGETS[@]}" "${AUTH[@]}" "$@" >"$WORK/$name.txt"
}

# get NAME TARGET KEY
get() {
    awk -v t="target=$2" -v k="$3" '$1 == t { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' \
        "$WORK/$1.txt"
}

cpu_ticks() {  # utime + stime of the Tollvane process, in clock ticks
    [ -n "$TV_PID" ] && awk '{print $14 + $15}' "/proc/$TV_PID/stat" 2>/dev/null || echo 0
}

# The time the host gave to other machines while this one's CPUs had work (a virtual machine's
# steal): on a shared host it moves every figure, whatever the load average says.
cpu_times() {  # busy and stolen clock ticks of all CPUs so far
    awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8, $9 }' /proc/stat
}
read -r BUSY0 STEAL0 < <(cpu_times)
measure c1 --concurrency 1 --requests "$N_C1" --warmup 500 --rounds "$ROUNDS" --body-bytes 2048 \
    "${HELD[@]}"
TICKS0=$(cpu_ticks)
measure c16 --concurrency 16 --requests "$N_C16" --warmup 2000 --rounds "$ROUNDS" --body-bytes 2048 \
    "${HELD[@]}"
TICKS1=$(cpu_ticks)
measure big --concurrency 1 --requests "$N_BIG" --warmup 20 --rounds "$ROUNDS" --body-bytes 1048576
measure stream --concurrency 1 --requests "$N_STREAM" --warmup 1 --rounds "$N_STREAM" --body-bytes 2048 \
    --stream --timeout-ms 60000
FAST_TARGETS=(--target "direct=$FAST_PORT$CHAT")
if [ "$BASE_OK" = 1 ] && [ -n "${BASE_FAST_AGENT:-}" ]; then
    FAST_TARGETS+=(--target "baseline=$BASE_PORT/proxy/$BASE_FAST_AGENT$CHAT")
fi
if [ "$TOLLVANE_OK" = 1 ] && [ -n "${FAST_AGENT:-}" ]; then
    FAST_TARGETS+=(--target "tollvane=$TV_PORT/proxy/$FAST_AGENT$CHAT")
fi
log "measuring fast_stream"
"$CLIENT" "${FAST_TARGETS[@]}" "${AUTH[@]}" --concurrency 1 --requests 60 --warmup 5 --rounds 6 \
    --body-bytes 2048 --stream --timeout-ms 60000 >"$WORK/fast_stream.txt"

# Peak rate from wrk, a leaner load generator than the latency client, when it is installed.
declare -A WRK_RPS=()
if command -v wrk >/dev/null; then
    "$CLIENT" --print-body --body-bytes 2048 >"$WORK/body2k.json"
    cat >"$WORK/post.lua" <<EOF
local f = assert(io.open("$WORK/body2k.json", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $LOCAL_KEY"
EOF
    wrk_run() {  # name url
        log "wrk $1"
        wrk -t 4 -c 16 -d "${WRK_SECS}s" --timeout 5s -s "$WORK/post.lua" "$2" >"$WORK/wrk_$1.txt" 2>&1 || true
        if grep -q 'Non-2xx' "$WORK/wrk_$1.txt"; then
            log "wrk $1: $(grep 'Non-2xx' "$WORK/wrk_$1.txt")"
            WRK_RPS[$1]=0
        else
            WRK_RPS[$1]=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$WORK/wrk_$1.txt")
        fi
    }
    wrk_run direct "http://127.0.0.1:$FAKE_PORT$CHAT"
    wrk_run nginx "http://127.0.0.1:$NGINX_PORT$CHAT"
    TV_URL="http://127.0.0.1:$TV_PORT/proxy/$AGENT$CHAT"
    if [ "$BASE_OK" = 1 ]; then
        # Back to back, the later of two runs comes out lower on a busy machine: both are run
        # twice, in both orders, and the better run of each is kept.
        BASE_URL="http://127.0.0.1:$BASE_PORT/proxy/$BASE_AGENT$CHAT"
        wrk_run baseline "$BASE_URL"
        wrk_run tollvane "$TV_URL"
        best_base=${WRK_RPS[baseline]} best_tv=${WRK_RPS[tollvane]}
        wrk_run tollvane "$TV_URL"
        wrk_run baseline "$BASE_URL"
        WRK_RPS[baseline]=$((WRK_RPS[baseline] > best_base ? WRK_RPS[baseline] : best_base))
        WRK_RPS[tollvane]=$((WRK_RPS[tollvane] > best_tv ? WRK_RPS[tollvane] : best_tv))
    elif [ "$TOLLVANE_OK" = 1 ]; then
        wrk_run tollvane "$TV_URL"
    fi
fi

HWM_KB=""
RSS_KB=""
SPENT=""
if [ "$TOLLVANE_OK" = 1 ]; then
    HWM_KB=$(awk '/^VmHWM:/ {print $2}' "/proc/$TV_PID/status")
    # The launcher and its dashboard child together (the session the launcher leads).
    HWM_ALL_KB=0
    for p in $(ps -o pid= -s "$TV_PID" 2>/dev/null); do
        k=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
        HWM_ALL_KB=$((HWM_ALL_KB + ${k:-0}))
    done
    RSS_KB=$(awk '/^VmRSS:/ {print $2}' "/proc/$TV_PID/status")
    SPENT=$(curl -s --max-time 10 "http://127.0.0.1:$TV_PORT/agents/$AGENT" |
        node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{try{console.log(JSON.parse(s).spent_usd)}catch(e){console.log("?")}})')
fi

# ---- report -------------------------------------------------------------------------------
names=(direct nginx)
if [ "$BASE_OK" = 1 ]; then names+=(baseline); fi
if [ "$TOLLVANE_OK" = 1 ]; then names+=(tollvane); fi
if [ ${#HELD[@]} -gt 0 ]; then names+=(held); fi

fmt_row() {  # label, values...
    local label=$1
    shift
    printf '  %-34s' "$label"
    for v in "$@"; do printf '%12s' "$v"; done
    printf '\n'
}
row() {  # label phase key [scale]
    local label=$1 phase=$2 key=$3 scale=${4:-1} vals=() n v
    for n in "${names[@]}"; do
        v=$(get "$phase" "$n" "$key")
        vals+=("$(awk -v v="$v" -v s="$scale" 'BEGIN { if (v == "") print "-"; else printf (s == 1 ? "%.0f" : "%.2f"), v / s }')")
    done
    fmt_row "$label" "${vals[@]}"
}
added() {  # phase key target → through minus direct, in µs ("-" when the target was not measured)
    awk -v a="$(get "$1" "$3" "$2")" -v b="$(get "$1" direct "$2")" \
        'BEGIN { if (a == "") print "-"; else printf "%.1f", a - b }'
}

VERDICTS=0
MISSES=0
verdict() {  # label value unit op limit shown-target
    local label=$1 value=$2 unit=$3 op=$4 limit=$5 target=$6 ok
    ok=$(awk -v v="$value" -v l="$limit" -v op="$op" 'BEGIN { print ((op == "le" ? v <= l : v >= l) ? "PASS" : "MISS") }')
    VERDICTS=$((VERDICTS + 1))
    [ "$ok" = MISS ] && MISSES=$((MISSES + 1))
    printf '  %-44s %12s %-6s target %-12s %s\n' "$label" "$value" "$unit" "$target" "$ok"
}

read -r BUSY1 STEAL1 < <(cpu_times)
STOLEN_PCT=$(awk -v b=$((BUSY1 - BUSY0)) -v s=$((STEAL1 - STEAL0)) \
    'BEGIN { printf "%.1f", ((b + s) > 0 ? 100 * s / (b + s) : 0) }')

echo
echo "Proxy benchmark — $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  stand-in 127.0.0.1:$FAKE_PORT, nginx relay ($NGINX_WORKERS worker) :$NGINX_PORT${TV_PORT:+, tollvane :$TV_PORT};" \
    "stream of $STREAM_CHUNKS chunks, ${CHUNK_DELAY_MS} ms apart"
[ "$BASE_OK" = 1 ] && echo "  baseline: $BENCH_BASELINE, measured in the same phases"
[ "$QUICK" = 1 ] && echo "  quick pass: fewer requests, figures are noisier"
if awk -v l="$(cut -d' ' -f1 /proc/loadavg)" -v n="$(nproc)" 'BEGIN { exit !(l > n / 2) }'; then
    echo "  warning: the machine is busy (load above half its CPUs); latency figures are unreliable"
fi
echo "  CPU time taken by the host (steal) while the phases ran: $STOLEN_PCT % of the time they had work"
if awk -v p="$STOLEN_PCT" 'BEGIN { exit !(p > 5) }'; then
    echo "  warning: the host is busy (more than 5 % stolen); every figure is slower and noisier"
fi
echo
fmt_row "" "${names[@]}"
echo "  non-streamed chat call, 2 KB body (µs)"
row "c=1  p50" c1 p50_us
row "c=1  p99" c1 p99_us
row "c=16 p50" c16 p50_us
row "c=16 p99" c16 p99_us
row "c=16 req/s (latency client)" c16 rps
if [ ${#WRK_RPS[@]} -gt 0 ]; then
    vals=()
    for n in "${names[@]}"; do vals+=("${WRK_RPS[$n]:--}"); done
    fmt_row "c=16 req/s (wrk, ${WRK_SECS} s)" "${vals[@]}"
fi
if [ ${#HELD[@]} -gt 0 ]; then
    for spec in "c=1  p50:c1:p50_us" "c=1  p99:c1:p99_us" "c=16 p50:c16:p50_us" "c=16 p99:c16:p99_us"; do
        IFS=: read -r label phase key <<<"$spec"
        awk -v l="$label" -v h="$(get "$phase" held "$key")" -v t="$(get "$phase" tollvane "$key")" \
            'BEGIN { printf "  the hold (hard_limit on) adds at %s: %+.1f µs\n", l, h - t }'
    done
fi
echo "  1 MB request body, c=1 (µs)"
row "p50" big p50_us
row "p99" big p99_us
echo "  stream of $STREAM_CHUNKS chunks, c=1 (ms)"
row "time to first byte p50" stream ttfb_p50_us 1000
row "total time p50" stream p50_us 1000
FAST_D=$(get fast_stream direct p50_us)
FAST_T=$(get fast_stream tollvane p50_us)
if [ -n "$FAST_T" ]; then
    awk -v d="$FAST_D" -v t="$FAST_T" -v n="$STREAM_CHUNKS" 'BEGIN {
        printf "  unpaced stream of %d chunks, total p50: direct %.2f ms, tollvane %.2f ms (%+.1f µs a chunk)\n",
            n, d / 1000, t / 1000, (t - d) / n }'
    e=$(get fast_stream tollvane errors)
    [ "${e:-0}" != 0 ] && echo "  warning: tollvane had $e failed calls in the unpaced stream phase"
fi
FAST_B=$(get fast_stream baseline p50_us)
if [ -n "$FAST_B" ]; then
    awk -v d="$FAST_D" -v t="$FAST_B" 'BEGIN { printf "  the same for the baseline: %.2f ms\n", t / 1000 }'
fi
for phase in c1 c16 big stream; do
    for n in "${names[@]}"; do
        e=$(get "$phase" "$n" errors)
        [ "${e:-0}" != 0 ] && echo "  warning: $n had $e failed calls in the $phase phase"
    done
done

echo
echo "  added by the relay (through minus direct, µs)"
fmt_row "" "${names[@]:1}"
for spec in "c=1  added p50:c1:p50_us" "c=1  added p99:c1:p99_us" "c=16 added p50:c16:p50_us" \
    "c=16 added p99:c16:p99_us" "1 MB body added p50:big:p50_us" "stream ttfb added:stream:ttfb_p50_us" \
    "stream total added:stream:p50_us"; do
    IFS=: read -r label phase key <<<"$spec"
    vals=()
    for n in "${names[@]:1}"; do vals+=("$(added "$phase" "$key" "$n")"); done
    fmt_row "$label" "${vals[@]}"
done

if [ "$TOLLVANE_OK" = 1 ]; then
    RPS_OWN=$(get c16 tollvane rps)
    RPS=${WRK_RPS[tollvane]:-$RPS_OWN}
    RPS=$(awk -v a="$RPS" -v b="$RPS_OWN" 'BEGIN { printf "%.0f", (a > b ? a : b) }')
    STREAM_PCT=$(awk -v t="$(get stream tollvane p50_us)" -v d="$(get stream direct p50_us)" \
        'BEGIN { printf "%.1f", (t - d) / d * 100 }')
    CPU_US=$(awk -v t0="$TICKS0" -v t1="$TICKS1" -v hz="$(getconf CLK_TCK)" -v n="$(get c16 tollvane n)" \
        'BEGIN { if (n > 0) printf "%.0f", (t1 - t0) / hz * 1e6 / n; else print "-" }')
    echo
    echo "Tollvane against its targets"
    # The targets follow the plain relay measured in the same run.
    NG_P50=$(added c1 p50_us nginx)
    NG_P99=$(added c1 p99_us nginx)
    NG_TTFB=$(added stream ttfb_p50_us nginx)
    lim() { awk "BEGIN { printf \"%.1f\", $1 }"; }
    verdict "added p50, c=1" "$(added c1 p50_us tollvane)" µs le "$(lim "$NG_P50 * 1.5")" "≤ 1.5× nginx"
    verdict "added p99, c=1" "$(added c1 p99_us tollvane)" µs le "$(lim "$NG_P99 + 500")" "≤ nginx+0.5ms"
    verdict "peak rate, c=16" "$RPS" req/s ge 15000 "≥ 15000/s"
    verdict "added p99, c=16" "$(added c16 p99_us tollvane)" µs le 2000 "≤ 2 ms"
    verdict "added by a 1 MB body (p50)" "$(added big p50_us tollvane)" µs le 1000 "≤ 1 ms"
    verdict "stream first byte over direct" "$(added stream ttfb_p50_us tollvane)" µs le "$(lim "$NG_TTFB + 200")" "≤ nginx+0.2ms"
    verdict "stream total time over direct" "$STREAM_PCT" % le 5 "≤ 5 %"
    verdict "peak resident memory, launcher (VmHWM)" "$(awk -v k="$HWM_KB" 'BEGIN { printf "%.1f", k / 1024 }')" MB le 30 "≤ 30 MB"
    verdict "peak resident memory, with the dashboard" "$(awk -v k="$HWM_ALL_KB" 'BEGIN { printf "%.1f", k / 1024 }')" MB le 45 "≤ 45 MB"
    echo "  ($VERDICTS figures, $MISSES missed; resident now $(awk -v k="$RSS_KB" 'BEGIN { printf "%.1f", k / 1024 }') MB;" \
        "CPU per call at c=16 about $CPU_US µs; agent charged \$$SPENT in all)"
else
    echo
    echo "Tollvane was not measured (see the [bench] lines above)."
fi

# ---- optional profile ---------------------------------------------------------------------
if [ "$PROFILE" = 1 ] && [ "$TOLLVANE_OK" = 1 ] && command -v perf >/dev/null &&
    perf record -q -e cpu-clock -o "$WORK/perf-probe.data" -- true >/dev/null 2>&1; then
    # Sampled wall-clock profile of the running proxy, kernel time included, under the c=16 load.
    log "profiling: perf on tollvane under c=16 load"
    TARGETS=(--target "tollvane=$TV_PORT/proxy/$AGENT$CHAT")
    "$CLIENT" "${TARGETS[@]}" "${AUTH[@]}" --concurrency 16 --requests 15000 --warmup 0 --rounds 1 \
        >"$WORK/perf_load.txt" &
    LOAD_PID=$!
    PIDS+=("$LOAD_PID")
    # DWARF call chains: an optimised build keeps no frame pointers.
    perf record -q -e cpu-clock -F 1000 --call-graph dwarf,12288 -p "$TV_PID" -o "$WORK/perf.data" \
        -- sleep 3 >/dev/null 2>&1 || true
    wait "$LOAD_PID" || true
    mkdir -p "$BUILD/bench-profile"
    cp "$WORK/perf.data" "$BUILD/bench-profile/perf.data"
    echo
    echo "Profile (perf, cpu-clock samples of the tollvane process for 3 s at c=16): $BUILD/bench-profile/perf.data"
    {
        echo "  by library:"
        perf report -i "$WORK/perf.data" --stdio --no-children --sort dso 2>/dev/null | grep -E '^ +[0-9]' | head -8
        echo "  system calls, time including the kernel work they cause:"
        perf report -i "$WORK/perf.data" --stdio --children --sort symbol -g none --percent-limit 0.5 2>/dev/null |
            grep -E '^ +[0-9]' | grep -E '\[k\] __x64_sys_' | cut -c1-120 | head -14
        echo "  functions of the proxy and the store, time including callees:"
        perf report -i "$WORK/perf.data" --stdio --children --sort symbol -g none --percent-limit 1.5 2>/dev/null |
            grep -E '^ +[0-9]' | grep -E 'tollvane::|sqlite3_step|curl_multi_socket_action' | cut -c1-220 | head -45
    } || true
fi
if [ "$PROFILE" = 1 ] && [ "$TOLLVANE_OK" = 1 ]; then
    command -v valgrind >/dev/null || die "--profile needs valgrind"
    kill -TERM -- "-$TV_PID" 2>/dev/null || true
    wait "$TV_PID" 2>/dev/null || true
    rm -rf "$WORK/store"
    log "profiling: tollvane under callgrind"
    start_tollvane valgrind --tool=callgrind --callgrind-out-file="$WORK/callgrind.%p" \
        --trace-children=no || die "tollvane under valgrind did not come up"
    create_agent || die "no agent under valgrind"
    TARGETS=(--target "tollvane=$TV_PORT/proxy/$AGENT$CHAT")
    measure prof_plain --concurrency 4 --requests 3000 --warmup 100 --rounds 1 --body-bytes 2048
    measure prof_big --concurrency 1 --requests 10 --warmup 0 --rounds 1 --body-bytes 1048576
    measure prof_stream --concurrency 1 --requests 2 --warmup 0 --rounds 1 --stream --timeout-ms 60000
    # Ask the valgrind'ed process to stop; callgrind writes its profile on the way out.
    kill -TERM "$TV_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$TV_PID" 2>/dev/null || break; sleep 0.1; done
    OUT=$(ls -S "$WORK"/callgrind.* 2>/dev/null | head -1)
    if [ -n "$OUT" ]; then
        mkdir -p "$BUILD/bench-profile"
        cp "$OUT" "$BUILD/bench-profile/callgrind.out"
        echo
        echo "Profile (callgrind, 3000 plain calls at c=4, 10 of 1 MB, 2 streams): $BUILD/bench-profile/callgrind.out"
        echo "  self cost:"
        { callgrind_annotate --threshold=90 "$OUT" 2>/dev/null | sed -n '/^ *Ir/,$p' | cut -c1-220 | head -40; } || true
        echo "  inclusive cost, functions of the proxy and the store:"
        { callgrind_annotate --inclusive=yes --threshold=99 "$OUT" 2>/dev/null | grep -E 'tollvane::|sqlite3_step' |
            cut -c1-220 | head -50; } || true
    else
        log "callgrind wrote no profile"
    fi
fi
