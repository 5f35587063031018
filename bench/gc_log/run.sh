#!/bin/bash
# Scrapes 64 MiB unified and classic GC logs built from real ones and prints the time beside
# `grep -c 'GC('` over the same file (goal: wall time within 3x of grep's, peak RSS under 256 MiB),
# and whether the goal holds.
set -eu
: "${BIN:?build directory}" "${ROOT:?repository}"
DATA=${GCLOG_DATA:-$ROOT/tests/gc_log/fixtures/gclogs/logs}
MAKE_LOG="$BIN/bench/make-gc-log"
TOOL="$BIN/bin/teskel-gclog"
for f in "$MAKE_LOG" "$TOOL"; do [ -x "$f" ] || { echo "missing $f (build it first)"; exit 1; }; done
WORK=$(mktemp -d /tmp/gclog-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
SIZE=$((64 * 1024 * 1024))

# "<wall seconds> <cpu seconds>" of "$@": the shortest wall time of 5 runs (the machine is shared:
# the least disturbed run is the figure) and the mean task clock of the runs. Output goes to a file:
# GNU grep stops at the first match when its output is /dev/null.
measure() {
    local best="" cpu_ms="" i t0 t1
    for i in 1 2 3 4 5; do
        t0=$(date +%s.%N); "$@" >"$WORK/out" 2>/dev/null || true; t1=$(date +%s.%N)
        best=$(awk -v a="$t0" -v b="$t1" -v m="$best" 'BEGIN { w = b - a; print (m == "" || w < m) ? w : m }')
    done
    if command -v perf >/dev/null 2>&1 && perf stat -x, -e task-clock true >/dev/null 2>&1; then
        perf stat -r 3 -x, -e task-clock -o "$WORK/stat" "$@" >"$WORK/out" 2>/dev/null || true
        cpu_ms=$(awk -F, '/task-clock/ { print $1; exit }' "$WORK/stat")
    else
        /usr/bin/time -o "$WORK/time" -f '%U %S' "$@" >"$WORK/out" 2>/dev/null || true
        cpu_ms=$(awk '{ print ($1 + $2) * 1000 }' "$WORK/time")
    fi
    echo "$best $(awk -v c="$cpu_ms" 'BEGIN { print c / 1000 }')"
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
        ok = (sw / gw <= 3 && r / 1024 < 256)
        printf "%-8s %5.1f MiB, %d events: scrape wall %.3f s cpu %.3f s | grep -c wall %.3f s cpu %.3f s | wall ratio %.1fx (goal <= 3x), cpu ratio %.1fx | peak RSS %.0f MiB (goal < 256) | goal %s\n",
            n, b / 1048576, e, sw, sc, gw, gc, sw / gw, sc / gc, r / 1024, ok ? "holds" : "missed" }'
}

run_case unified "$DATA/gen_jdk25_g1_time.log" 61 1440
run_case classic "$DATA/tk_ps_psyoung_uptime.log" 46000 100000000
# the collections of a concurrent collector are read from their own lines
run_case genzgc "$DATA/gen_jdk25_genzgc_time.log" 80 1440
