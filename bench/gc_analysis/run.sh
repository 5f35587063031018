#!/bin/bash
# The GC analysis beside the reading of the log: teskel-gclog with and without --analysis over
# the 64 MiB unified and classic logs the GC log bench builds (goal: the analysis adds at most
# 20 % to the reading). CPU time (task clock) is the steadier figure on a shared machine; wall
# time is printed too. Least of 5 runs each.
set -eu
: "${BIN:?build directory}" "${ROOT:?repository}"
DATA=${GCLOG_DATA:-$ROOT/tests/gc_log/fixtures/gclogs/logs}
MAKE_LOG="$BIN/bench/make-gc-log"
TOOL="$BIN/bin/teskel-gclog"
for f in "$MAKE_LOG" "$TOOL"; do [ -x "$f" ] || { echo "missing $f (build it first)"; exit 1; }; done
WORK=$(mktemp -d /tmp/gc-analysis-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
SIZE=$((64 * 1024 * 1024))

# "<wall seconds> <cpu seconds>", each the least of 5 runs (other work on the machine only adds)
measure() {
    local wall=999999 cpu=999999
    for _ in 1 2 3 4 5; do
        /usr/bin/time -o "$WORK/time" -f '%e %U %S' "$@" >"$WORK/out" 2>/dev/null
        read -r w u s < "$WORK/time"
        wall=$(awk -v a="$wall" -v b="$w" 'BEGIN { print (b < a ? b : a) }')
        cpu=$(awk -v a="$cpu" -v b="$u" -v c="$s" 'BEGIN { print (b + c < a ? b + c : a) }')
    done
    echo "$wall $cpu"
}

run_case() {  # name source span_seconds window
    local name=$1 src=$2 span=$3 window=$4 log="$WORK/$1.log"
    "$MAKE_LOG" "$src" "$span" "$SIZE" "$log"
    cat "$log" > /dev/null
    read -r rw rc <<<"$(measure "$TOOL" --window "$window" --store-path "$WORK/store" "$log")"
    read -r aw ac <<<"$(measure "$TOOL" --window "$window" --store-path "$WORK/store" --analysis "$log")"
    local events findings
    events=$(wc -l < "$WORK/store/gc_events.jsonl")
    findings=$(grep -c '"id": "GC0' "$WORK/out" || true)
    awk -v n="$name" -v e="$events" -v f="$findings" -v rw="$rw" -v rc="$rc" -v aw="$aw" -v ac="$ac" 'BEGIN {
        added = (ac - rc) / (rc > 0.001 ? rc : 0.001) * 100
        printf "%-8s %d events, %d findings: read cpu %.3f s wall %.3f s | read + analysis cpu %.3f s wall %.3f s | analysis adds %.1f %% cpu, %.1f %% wall (goal <= 20 %%): %s\n",
            n, e, f, rc, rw, ac, aw, added, (aw - rw) / (rw > 0.001 ? rw : 0.001) * 100, added <= 20 ? "holds" : "MISSED" }'
}

run_case unified "$DATA/gen_jdk25_g1_time.log" 61 1440
run_case classic "$DATA/tk_ps_psyoung_uptime.log" 46000 100000000
