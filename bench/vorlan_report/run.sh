#!/bin/bash
# vorlan -g on a JVM with a 1 GiB heap and NMT detail: the collection of the three views at once
# beside the slowest collector alone, and the whole program's wall time.
set -eu
: "${BIN:?build directory}" "${ROOT:?source directory}"
TOOL="$BIN/bench/bench-vorlan-report"
[ -x "$TOOL" ] || { echo "missing $TOOL (build it first)"; exit 1; }
WORK_PREFIX=vorlan-bench source "$ROOT/scripts/lib.sh"
agent_packages 18573 13668
start_jvm java -Xms1g -Xmx1g -XX:+AlwaysPreTouch -XX:+UseG1GC -XX:NativeMemoryTracking=detail \
    -cp "$SAMPLE_CP" Sample --heap-mb 300 --direct-mb 64 --threads 32 --exit-after 600
echo "JVM pid $jvm_pid: 1 GiB heap (pre-touched), NMT detail, RSS $(awk '/VmRSS/{print $2, $3}' /proc/$jvm_pid/status)"

# Let the JVM finish its start-up compilation, so that the figures describe a steady process.
sleep 5
"$TOOL" "$jvm_pid" 11

# The whole program: attach, deploy, load, collect, report, stop, clean up.
times=()
for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    "$BIN/bin/vorlan" -p "$jvm_pid" -g -j "$work/report.json" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000000 )))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
echo "vorlan -g -j, whole program (5 runs, ms): $sorted(median $(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p) ms)"
