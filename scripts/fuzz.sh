#!/bin/sh
# Runs every libFuzzer target of a fuzzing build for SECONDS each, from a corpus seeded with the
# project's fixtures, and prints executions and coverage per target.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS [target...]
# Crash inputs land in BUILD_DIR/fuzz/artifacts/; the run fails when any target fails.
set -eu
BUILD=$1
SECONDS_EACH=$2
shift 2
SRC=$(cd "$(dirname "$0")/.." && pwd)
OUT=$BUILD/fuzz
mkdir -p "$OUT/corpus" "$OUT/artifacts" "$OUT/logs"

# seed TARGET PREFIX FILE...: copies fixtures in, each behind the control byte PREFIX (octal, or "" for none).
seed() {
    dir=$OUT/corpus/$1
    prefix=$2
    shift 2
    mkdir -p "$dir"
    for f in "$@"; do
        [ -f "$f" ] || continue
        { [ -n "$prefix" ] && printf "\\$prefix"; head -c 65536 "$f"; } >"$dir/fixture-${prefix:-x}-$(basename "$f")"
    done
}

seed_all() {
    for d in "$SRC"/fuzz/seeds/*/; do
        name=$(basename "$d")
        mkdir -p "$OUT/corpus/fuzz_$name"
        cp "$d"* "$OUT/corpus/fuzz_$name/"
    done
    A=$SRC/tests/arthas_client/fixtures
    seed fuzz_jvm_answers 000 "$A/telnet_memory.raw"
    seed fuzz_jvm_answers 001 "$A/inspectheap.txt"
    seed fuzz_jvm_answers 002 "$A"/heap_info_*.txt
    seed fuzz_jvm_answers 003 "$A/telnet_classloader.raw"
    seed fuzz_jvm_answers 004 "$A/vm_flags_g1.txt"
    seed fuzz_jvm_answers 005 "$A"/nmt_*.txt
    seed fuzz_jvm_answers 006 "$A/telnet_mallinfo.raw"
    seed fuzz_jcmd_answers 000 "$A"/heap_info_*.txt
    seed fuzz_jcmd_answers 001 "$A/vm_flags_g1.txt"
    seed fuzz_agent_reply "" "$A/http_memory_g1.json" "$A"/telnet_*.raw
    N=$SRC/tests/nmt/fixtures
    seed fuzz_nmt "" "$N"/*_summary.txt
    for v in jdk17 jdk25; do
        { head -c 24000 "$N/${v}_detail.txt"; printf '\000'; head -c 24000 "$N/${v}_detail.smaps"; } \
            >"$OUT/corpus/fuzz_nmt/fixture-$v-detail"
    done
    seed fuzz_proc_readers 000 "$N/jdk17_detail.smaps"
    seed fuzz_proc_readers 002 "$N/jdk25_detail.smaps"
    seed fuzz_elf_symbols "" /usr/lib/x86_64-linux-gnu/libdl.so.2 /usr/lib/x86_64-linux-gnu/libpthread.so.0
    mkdir -p "$OUT/corpus/fuzz_heap_walk" "$OUT/corpus/fuzz_bss_scan"
}

seed_all
targets=${*:-$(cd "$OUT" && ls fuzz_* 2>/dev/null | grep -v '\.' || true)}
[ -n "$targets" ] || { echo "fuzz: no targets in $OUT (build fuzz_all first)" >&2; exit 1; }
failed=""
printf '%-20s %12s %8s %8s %8s\n' target executions exec/s cov corpus
for t in $targets; do
    log=$OUT/logs/$t.log
    if "$OUT/$t" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$OUT/artifacts/$t-" "$OUT/corpus/$t" >"$log" 2>&1; then
        status=ok
    else
        status=FAILED
        failed="$failed $t"
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    corp=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    printf '%-20s %12s %8s %8s %8s %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${corp:-?}" "$status"
done
if [ -n "$failed" ]; then
    echo "fuzz: failing targets:$failed (logs in $OUT/logs, inputs in $OUT/artifacts)" >&2
    exit 1
fi
