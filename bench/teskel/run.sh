#!/bin/bash
# Collect runs with a 10-second window on a live JVM (1 GiB heap, G1, no GC log, JDK 17) with a
# tools directory as an operator lays it out (jattach and the agent): the wall time beyond the
# window of the first run, which loads the agent into the JVM (goal: at most 2 s), and of later
# runs (goal: at most 0.5 s), each with the time of its steps; and the JVM's safepoint time
# during a run beside an equal stretch just before it without the tool (goal: at most 1 % of
# the window added).
set -eu
: "${BIN:?build directory}" "${ROOT:?repository}"
TOOL="$BIN/bench/bench-teskel-collect"
[ -x "$TOOL" ] || { echo "missing $TOOL (build it first)"; exit 1; }
WINDOW=10
WORK_PREFIX=teskel-bench source "$ROOT/scripts/lib.sh"
agent_packages 18574 13669

# Safepoints go to their own file with wall-clock milliseconds, so both stretches can be cut out.
start_jvm java -Xms1g -Xmx1g -XX:+UseG1GC -Xlog:safepoint=info:file="$work/safepoint.log":timemillis \
    -cp "$BIN/testing/java_sample/classes" Sample --heap-mb 256 --exit-after 300
trap 'rm -rf "/tmp/quenlo/teskel/$jvm_pid"; cleanup' EXIT
sleep 2

now_ms() { date +%s%3N; }
# Sum of the safepoints' "Total: N ns" between two wall-clock millisecond marks, in ms, and their count.
safepoints() {
    awk -v a="$1" -v b="$2" '
        substr($0, 1, 1) == "[" && (i = index($0, "ms]")) && (j = index($0, "Total: ")) {
            ts = substr($0, 2, i - 2) + 0
            if (ts < a || ts > b) next
            split(substr($0, j + 7), n, " "); sum += n[1]; count++ }
        END { printf "%.3f ms in %d safepoints", sum / 1e6, count }' "$work/safepoint.log"
}

# One run: "<wall> <errors> <strategy>", then its step lines and its errors, indented.
collect() {
    "$TOOL" "$jvm_pid" "$WINDOW" "$work/store" "$@" >"$work/run.out"
    read -r wall errors strategy <"$work/run.out"
    beyond=$(awk -v w="$wall" -v d="$WINDOW" 'BEGIN { printf "%.3f", w - d }')
}
steps() {
    awk 'NR > 1 && $1 == "step" { printf "%s%s %.3f s", (n++ ? ", " : "    steps: "), substr($0, index($0, $3)), $2 }
         END { if (n) print "" }' "$work/run.out"
    awk 'NR > 1 && $1 == "error" { print "    " $0 }' "$work/run.out"
}
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "holds" : "missed") }'; }

base_start=$(now_ms)
sleep "$WINDOW"
base_end=$(now_ms)
run_start=$(now_ms)
collect
run_end=$(now_ms)
echo "first run (agent loaded into the JVM), strategy $strategy, $errors errors: wall ${wall} s for a ${WINDOW} s window, ${beyond} s beyond it (goal <= 2 s: $(verdict "$beyond" 2))"
steps
later=()
for i in 1 2 3; do
    collect
    later+=("$beyond")
    echo "later run $i, $errors errors: wall ${wall} s, ${beyond} s beyond the window"
    steps
done
best=$(printf '%s\n' "${later[@]}" | sort -n | head -1)
median=$(printf '%s\n' "${later[@]}" | sort -n | sed -n 2p)
echo "later runs beyond the window: best $best s, median $median s (goal <= 0.5 s: $(verdict "$median" 0.5) for the median)"

base=$(safepoints "$base_start" "$base_end")
during=$(safepoints "$run_start" "$run_end")
echo "safepoint time without the tool over $(( (base_end - base_start) )) ms: $base"
echo "safepoint time during the first run over $(( (run_end - run_start) )) ms: $during"
awk -v b="$(safepoints "$base_start" "$base_end" | cut -d' ' -f1)" -v r="$(safepoints "$run_start" "$run_end" | cut -d' ' -f1)" -v w="$WINDOW" \
    'BEGIN { printf "added safepoint time: %.3f ms = %.4f %% of the window (goal <= 1 %%)\n", r - b, (r - b) / (w * 1000) * 100 }'
# For reference: --enable-thread-dump takes Thread.print in every sample, a safepoint each.
td_start=$(now_ms)
collect thread-dump
td_end=$(now_ms)
echo "for reference, with --enable-thread-dump: wall ${wall} s, safepoint time $(safepoints "$td_start" "$td_end")"
