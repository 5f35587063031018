#!/bin/bash
# teskel: a sample JVM writes a G1 GC log; one minute of collection on it gives the summary line
# and the result document, and the HTML report.
set -u
TOOL="$BIN/bin/teskel"
WORK_PREFIX=teskel-demo source "$ROOT/scripts/lib.sh"
agent_packages 28563 23658   # the stand-in agent gives the collector statistics
start_jvm java -Xmx128m -XX:+UseG1GC -Xlog:gc*:file="$work/gc-%p.log" -Duser.home="$work" \
    -cp "$SAMPLE_CP" Sample --churn --exit-after 120
gc_events_dir="/tmp/quenlo/teskel/$jvm_pid"

mkdir -p "$BIN/demo-reports"
echo "\$ teskel -p $jvm_pid --duration 1 --store-path STORE -j result.json --html $BIN/demo-reports/gc.html   (one minute)"
"$TOOL" -p "$jvm_pid" --duration 1 --store-path "$work/store" -j "$work/result.json" --html "$BIN/demo-reports/gc.html"
echo "(exit status $?)"
echo "HTML GC report: $BIN/demo-reports/gc.html"
echo "first lines of result.json:"
head -12 "$work/result.json"
echo "  ..."
echo "GC log block (excerpt):"
grep -A60 '"gc_log": {' "$work/result.json" | grep -E '"(path|gc_type_hint|gc_events_count|young_gc_count|max_pause_ms)"' | head -5
echo "collector statistics from the agent:"
grep -A12 '"gc_collectors": \[' "$work/result.json" | grep -E '"(name|collection_count)"' | head -4
echo "left behind: $(ls "$gc_events_dir" 2>/dev/null | tr '\n' ' ')"
rm -rf "$gc_events_dir"
