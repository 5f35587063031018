#!/bin/bash
# Reads a target with about 1 GiB of heap in some 10 million chunks over 8 arenas and prints
# tramsel's median wall time beside the time to copy the same heap bytes out of
# /proc/<pid>/mem on one thread (goal: at most 0.6x), and tramsel's peak RSS beside the largest
# single heap it copies (goal: at most 1.5x). The machine's load shows beside them: the goal
# counts on the cores being free.
set -eu
: "${BIN:?build directory}" "${ROOT:?repository}"
TOOL="$BIN/bin/tramsel"
TARGET="$BIN/bin/malloc_target"
COPY="$BIN/bench/heap-copy"
for f in "$TOOL" "$TARGET" "$COPY"; do [ -x "$f" ] || { echo "missing $f (build it first)"; exit 1; }; done
WORK=$(mktemp -d /tmp/tramsel-bench.XXXXXX)
PID=""
cleanup() { [ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

"$TARGET" "$WORK/report.txt" bench > "$WORK/target.out" &
PID=$!
for _ in $(seq 600); do grep -q READY "$WORK/target.out" 2>/dev/null && break; sleep 0.2; done
grep -q READY "$WORK/target.out" || { echo "benchmark target did not get ready"; exit 1; }

"$TOOL" "$PID" --show-heaps --log-level ERROR > "$WORK/report-tramsel.txt"
# Heap lines: "  Heap 0 @ 0x7f... (size=67108864):"
sed -n 's/^  Heap [0-9]* @ \(0x[0-9a-f]*\) (size=\([0-9]*\)):$/\1 \2/p' "$WORK/report-tramsel.txt" > "$WORK/ranges.txt"
heaps=$(wc -l < "$WORK/ranges.txt")
arenas=$(sed -n 's/^Arenas: \([0-9]*\).*/\1/p' "$WORK/report-tramsel.txt")
heap_bytes=$(awk '{s += $2} END {print s}' "$WORK/ranges.txt")
largest=$(awk '{if ($2 > m) m = $2} END {print m}' "$WORK/ranges.txt")

median() {  # median wall seconds of 7 runs of "$@"
    for _ in 1 2 3 4 5 6 7; do
        local t0 t1; t0=$(date +%s.%N); "$@" > /dev/null 2>&1; t1=$(date +%s.%N)
        echo "$t0 $t1" | awk '{print $2 - $1}'
    done | sort -n | sed -n 4p
}
floor=$(median "$COPY" "$PID" "$WORK/ranges.txt")
walk=$(median "$TOOL" "$PID" --log-level ERROR)
rss_kb=$( { /usr/bin/time -f '%M' "$TOOL" "$PID" --log-level ERROR > /dev/null; } 2>&1 | tail -1)

echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v a="$arenas" -v h="$heaps" -v b="$heap_bytes" -v l="$largest" -v f="$floor" -v w="$walk" -v r="$rss_kb" 'BEGIN {
    printf "target: %d arenas, %d heaps, %.0f MiB of heap, largest heap %.0f MiB\n", a, h, b / 1048576, l / 1048576
    printf "tramsel median %.3f s  one-thread copy %.3f s  ratio %.2fx (goal <= 0.6x): %s\n", w, f, w / f, (w <= 0.6 * f ? "goal holds" : "goal NOT met")
    printf "tramsel peak RSS %.1f MiB  largest heap %.1f MiB  ratio %.2fx (goal <= 1.5x)\n", r / 1024, l / 1048576, (r * 1024) / l
}'
