#!/bin/bash
# Scrapes 64 MiB unified and classic GC logs built from real ones and prints the time beside
# `grep -c 'GC('` over the same file (goal: within 5x of grep, peak RSS under 256 MiB).
set -eu
: "${BIN:?build directory}" "${ROOT:?repository}"
DATA=${GCLOG_DATA:-$ROOT/tests/gc_log/fixtures/gclogs/logs}
MAKE_LOG="$BIN/bench/make-gc-log"
TOOL="$BIN/bin/teskel-gclog"
for f in "$MAKE_LOG" "$TOOL"; do [ -x "$f" ] || { echo "missing $f (build it first)"; exit 1; }; done
WORK=$(mktemp -d /tmp/gclog-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
SIZE=$((64 * 1024 * 1024))

# Mean of 3 runs of "$@": "<wall seconds> <cpu seconds>". The machine is shared, so the CPU time
# (task clock) is the steadier figure; both are printed. Output goes to a file: GNU grep stops at
# the first match when its output is /dev/null.
measure() {
    if command -v perf >/dev/null 2>&1 && perf stat -x, -e task-clock true >/dev/null 2>&1; then
        perf stat -r 3 -x, -e task-clock -o "$WORK/stat" "$@" >"$WORK/out" 2>/dev/null || true
        local cpu_ms; cpu_ms=$(awk -F, '/task-clock/ { print $1; exit }' "$WORK/stat")
        local t0 t1; t0=$(date +%s.%N); "$@" >"$WORK/out" 2>/dev/null || true; t1=$(date +%s.%N)
        awk -v c="$cpu_ms" -v a="$t0" -v b="$t1" 'BEGIN { print b - a, c / 1000 }'
    else
        /usr/bin/time -o "$WORK/time" -f '%e %U %S' "$@" >"$WORK/out" 2>/dev/null || true
        awk '{ print $1, $2 + $3 }' "$WORK/time"
    fi
}

run_case() {  # name source span_seconds window
    local name=$1 src=$2 span=$3 window=$4 log="$WORK/$1.log"
    "$MAKE_LOG" "$src" "$span" "$SIZE" "$log"
    cat "$log" > /dev/null  # page cache warm for both
    local g s rss events
    read -r gw gc <<<"$(measure grep -c 'GC(' "$log")"
    read -r sw sc <<<"$(measure "$TOOL" --window "$window" --store-path "$WORK/store-$name" "$log")"
    /usr/bin/time -o "$WORK/time" -f '%M' "$TOOL" --window "$window" --store-path "$WORK/store-$name" "$log" >/dev/null 2>&1
    rss=$(tail -1 "$WORK/time")
    events=$(wc -l < "$WORK/store-$name/gc_events.jsonl")
    awk -v n="$name" -v sw="$sw" -v sc="$sc" -v gw="$gw" -v gc="$gc" -v r="$rss" -v e="$events" -v b="$(stat -c %s "$log")" 'BEGIN {
        if (gc < 0.001) gc = 0.001; if (gw < 0.001) gw = 0.001
        printf "%-8s %5.1f MiB, %d events: scrape wall %.3f s cpu %.3f s | grep -c wall %.3f s cpu %.3f s | cpu ratio %.1fx, wall ratio %.1fx (goal <= 5x) | peak RSS %.0f MiB (goal < 256)\n",
            n, b / 1048576, e, sw, sc, gw, gc, sc / gc, sw / gw, r / 1024 }'
}

run_case unified "$DATA/gen_jdk25_g1_time.log" 61 1440
run_case classic "$DATA/tk_ps_psyoung_uptime.log" 46000 100000000
