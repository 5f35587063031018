#!/bin/bash
# vorlan -g -j on a JVM with a 4 GiB pre-touched heap and NMT detail: the whole program on its
# first run (the agent loaded into a JVM that never had it; goal at most 0.5 s) and on later runs
# (goal at most 0.25 s), then each view's time alone beside the report's whole collection, and
# the plain reads of the same data for reference.
set -eu
: "${BIN:?build directory}" "${ROOT:?source directory}"
TOOL="$BIN/bench/bench-vorlan-report"
[ -x "$TOOL" ] || { echo "missing $TOOL (build it first)"; exit 1; }
WORK_PREFIX=vorlan-bench source "$ROOT/scripts/lib.sh"
agent_packages 18573 13668
start_jvm java -Xms4g -Xmx4g -XX:+AlwaysPreTouch -XX:+UseG1GC -XX:NativeMemoryTracking=detail \
    -cp "$SAMPLE_CP" Sample --heap-mb 300 --direct-mb 64 --threads 32 --exit-after 600
echo "JVM pid $jvm_pid: 4 GiB heap (pre-touched), NMT detail, RSS $(awk '/VmRSS/{print $2, $3}' /proc/$jvm_pid/status)"

# Let the JVM finish its start-up compilation, so that the figures describe a steady process.
sleep 5
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# Milliseconds of CPU (user and system) used by the finished children of the shell that wrote the
# file with `times` (run in that shell itself: a pipe or $(...) would ask a subshell).
children_cpu_ms() {
    tail -1 "$1" | awk '{ split($1, u, "m"); split($2, s, "m"); printf "%.0f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 }'
}
# "<wall ms> <cpu ms>" of one whole run; the CPU figure is the tool's own, whatever else loads the machine.
vorlan_run() {
    local start; start=$(date +%s%N)
    times >"$work/cpu.before"
    "$BIN/bin/vorlan" -p "$jvm_pid" -g -j "$work/report.json" >/dev/null 2>&1
    times >"$work/cpu.after"
    echo "$(ms_since "$start") $(( $(children_cpu_ms "$work/cpu.after") - $(children_cpu_ms "$work/cpu.before") ))"
}
# The machine may be shared: the best run is the steadiest figure, the median is printed beside it.
read -r first first_cpu <<<"$(vorlan_run)"
later=()
for _ in 1 2 3 4 5 6 7; do later+=("$(vorlan_run)"); done
sorted=$(printf '%s\n' "${later[@]}" | sort -n)
best=$(echo "$sorted" | head -1 | cut -d' ' -f1)
median=$(echo "$sorted" | sed -n 4p | cut -d' ' -f1)
cpu_median=$(printf '%s\n' "${later[@]}" | cut -d' ' -f2 | sort -n | sed -n 4p)
verdict() { [ "$1" -le "$2" ] && echo "holds" || echo "missed"; }
echo "vorlan -g -j, first run (agent load included): $first ms, the tool's CPU $first_cpu ms (goal <= 500 ms: $(verdict "$first" 500))"
echo "vorlan -g -j, later runs (7, ms): $(echo "$sorted" | cut -d' ' -f1 | tr '\n' ' '); best $best ms, median $median ms, the tool's CPU median $cpu_median ms (goal <= 250 ms: $(verdict "$best" 250) for the best, $(verdict "$median" 250) for the median)"

"$TOOL" "$jvm_pid" 9

start=$(date +%s%N); jattach "$jvm_pid" jcmd "VM.native_memory detail" >/dev/null; nmt=$(ms_since "$start")
start=$(date +%s%N); cat "/proc/$jvm_pid/smaps" >/dev/null; smaps=$(ms_since "$start")
echo "for reference: jattach jcmd VM.native_memory detail alone $nmt ms, cat of smaps $smaps ms"
