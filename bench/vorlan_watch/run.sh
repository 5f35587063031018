#!/bin/bash
# vorlan -g --interval on a JVM with a 4 GiB heap (pre-touched) and NMT detail: the time of one
# sample after the first, and the target's RSS growth over 100 samples. The JVM does nothing of
# its own after start-up, so its RSS moves only by what the samples make it do; a second
# measurement without samples shows its own drift over the same time.
set -eu
: "${BIN:?build directory}" "${ROOT:?source directory}"
TOOL="$BIN/bench/bench-vorlan-watch"
[ -x "$TOOL" ] || { echo "missing $TOOL (build it first)"; exit 1; }
WORK_PREFIX=vorlan-watch-bench source "$ROOT/scripts/lib.sh"
agent_packages 18593 13688
start_jvm java -Xms4g -Xmx4g -XX:+AlwaysPreTouch -XX:+UseG1GC -XX:NativeMemoryTracking=detail \
    -cp "$SAMPLE_CP" Sample --heap-mb 300 --direct-mb 64 --threads 32 --exit-after 900
echo "JVM pid $jvm_pid: 4 GiB heap (pre-touched), NMT detail, RSS $(awk '/VmRSS/{print $2, $3}' /proc/$jvm_pid/status)"
# Let the JVM finish its start-up compilation, so that the figures describe a steady process.
sleep 5
rss() { awk '/VmRSS/{print $2}' /proc/$jvm_pid/status; }
start=$(date +%s)
"$TOOL" "$jvm_pid" 100
took=$(( $(date +%s) - start ))
before=$(rss)
sleep "$took"
echo "the JVM alone over the same ${took} s: $(( $(rss) - before )) KB"
