#!/bin/bash
# One collect run with a 10-second window on a live JVM (1 GiB heap, G1 GC log): the run's wall
# time beyond the window (goal: at most 2 s), and the JVM's safepoint time during the run beside
# an equal stretch just before it without the tool (goal: at most 1 % of the window added).
set -eu
: "${BIN:?build directory}" "${ROOT:?repository}"
TOOL="$BIN/bench/bench-teskel-collect"
[ -x "$TOOL" ] || { echo "missing $TOOL (build it first)"; exit 1; }
WINDOW=10
WORK_PREFIX=teskel-bench source "$ROOT/scripts/lib.sh"
packages="$work/work/tools/java_packages"
mkdir -p "$packages"
ln -s /usr/bin/jattach "$packages/jattach-$(uname -m)"
export TARVIK_WORK_PATH="$work/work"

# Safepoints go to their own file with wall-clock milliseconds, so both stretches can be cut out.
start_jvm java -Xms1g -Xmx1g -XX:+UseG1GC -Xlog:gc*:file="$work/gc-%p.log" \
    -Xlog:safepoint=info:file="$work/safepoint.log":timemillis \
    -cp "$BIN/testing/java_sample/classes" Sample --heap-mb 256 --exit-after 120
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

base_start=$(now_ms)
sleep "$WINDOW"
base_end=$(now_ms)
run_start=$(now_ms)
read -r wall errors strategy <<<"$("$TOOL" "$jvm_pid" "$WINDOW" "$work/store")"
run_end=$(now_ms)

beyond=$(awk -v w="$wall" -v d="$WINDOW" 'BEGIN { printf "%.3f", w - d }')
echo "collect run, strategy $strategy, $errors errors: wall ${wall} s for a ${WINDOW} s window, ${beyond} s beyond it (goal <= 2 s)"
base=$(safepoints "$base_start" "$base_end")
during=$(safepoints "$run_start" "$run_end")
echo "safepoint time without the tool over $(( (base_end - base_start) )) ms: $base"
echo "safepoint time during the run    over $(( (run_end - run_start) )) ms: $during"
awk -v b="$(safepoints "$base_start" "$base_end" | cut -d' ' -f1)" -v r="$(safepoints "$run_start" "$run_end" | cut -d' ' -f1)" -v w="$WINDOW" \
    'BEGIN { printf "added safepoint time: %.3f ms = %.4f %% of the window (goal <= 1 %%)\n", r - b, (r - b) / (w * 1000) * 100 }'
echo "safepoints in the JVM's whole log: $(safepoints 0 99999999999999)"
# For reference: --enable-thread-dump takes Thread.print in every sample, a safepoint each.
td_start=$(now_ms)
read -r td_wall td_errors td_strategy <<<"$("$TOOL" "$jvm_pid" "$WINDOW" "$work/store" thread-dump)"
td_end=$(now_ms)
echo "for reference, with --enable-thread-dump: wall ${td_wall} s, safepoint time $(safepoints "$td_start" "$td_end")"
