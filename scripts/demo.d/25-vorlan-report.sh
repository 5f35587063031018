#!/bin/bash
# vorlan -g: the memory report of a sample JVM with Native Memory Tracking in detail mode, printed
# as the console tables; then the same report as a JSON document (first keys shown) and as an HTML page.
set -u
VORLAN="$BIN/bin/vorlan"
WORK_PREFIX=vorlan-report-demo source "$ROOT/scripts/lib.sh"
# Ports of the demo's own, so that an agent elsewhere on the machine is never in the way.
agent_packages 18563 13658
start_jvm java -Xmx256m -XX:+UseG1GC -XX:NativeMemoryTracking=detail -cp "$SAMPLE_CP" Sample \
    --heap-mb 64 --direct-mb 16 --threads 8 --exit-after 180
echo "sample JVM with NMT detail: pid $jvm_pid"

echo "\$ vorlan -p $jvm_pid -g"
"$VORLAN" -p "$jvm_pid" -g
echo "(exit status $?)"
# The HTML report stays after the demo, in the build directory.
mkdir -p "$BIN/demo-reports"
echo "\$ vorlan -p $jvm_pid -g -j report.json --html $BIN/demo-reports/memory.html"
"$VORLAN" -p "$jvm_pid" -g -j "$work/report.json" --html "$BIN/demo-reports/memory.html"
echo "(exit status $?)"
echo "HTML memory report: $BIN/demo-reports/memory.html"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("keys:", ", ".join(d)); print("rssMemory:", json.dumps(d["rssMemory"]))' "$work/report.json" 2>/dev/null \
    || head -c 600 "$work/report.json"
exit 0
