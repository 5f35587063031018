#!/bin/bash
# vorlan -g on a JVM with a 1 GiB heap and NMT detail: the collection of the three views at once
# beside the slowest collector alone, and the whole program's wall time.
set -eu
: "${BIN:?build directory}"
TOOL="$BIN/bench/bench-vorlan-report"
[ -x "$TOOL" ] || { echo "missing $TOOL (build it first)"; exit 1; }
work=$(mktemp -d /tmp/vorlan-bench.XXXXXX)
jvm_pid=""
cleanup() {
    [ -n "$jvm_pid" ] && kill "$jvm_pid" 2>/dev/null && wait "$jvm_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
packages="$work/work/tools/java_packages"
mkdir -p "$packages"
ln -s /usr/bin/jattach "$packages/jattach-$(uname -m)"
cp "$BIN/testing/arthas_agent/arthas-agent.jar" "$BIN/testing/arthas_agent/arthas-agent-native.so" "$packages/"
printf 'arthas.httpPort=18573\narthas.telnetPort=13668\n' >"$packages/arthas.properties"
export TARVIK_WORK_PATH="$work/work" TARVIK_VORLAN_LOG_DIR="$work/log"

java -Xms1g -Xmx1g -XX:+AlwaysPreTouch -XX:+UseG1GC -XX:NativeMemoryTracking=detail \
    -cp "$BIN/testing/java_sample/classes" Sample --heap-mb 300 --direct-mb 64 --threads 32 --exit-after 600 \
    >"$work/jvm.out" 2>&1 &
jvm_pid=$!
for _ in $(seq 1 300); do grep -q READY "$work/jvm.out" 2>/dev/null && break; sleep 0.2; done
grep -q READY "$work/jvm.out" || { echo "JVM did not start"; exit 1; }
echo "JVM pid $jvm_pid: 1 GiB heap (pre-touched), NMT detail, RSS $(awk '/VmRSS/{print $2, $3}' /proc/$jvm_pid/status)"

"$TOOL" "$jvm_pid" 7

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
