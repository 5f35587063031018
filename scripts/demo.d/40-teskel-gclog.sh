#!/bin/bash
# teskel-gclog: a sample JVM writes a G1 GC log for a few seconds; the offline command scrapes it.
set -u
TOOL="$BIN/bin/teskel-gclog"
WORK_PREFIX=gclog-demo source "$ROOT/scripts/lib.sh"
start_jvm java -Xmx64m -XX:+UseG1GC -Xlog:gc*:file="$work/gc.log":time,uptime,level,tags \
    -cp "$SAMPLE_CP" Sample --churn --exit-after 60
sleep 4
kill "$jvm_pid" 2>/dev/null && wait "$jvm_pid" 2>/dev/null
jvm_pid=""

echo "\$ teskel-gclog --window 5 --store-path STORE gc.log"
"$TOOL" --window 5 --store-path "$work/store" "$work/gc.log"
echo "(exit status $?)"
echo "first events of gc_events.jsonl:"
head -3 "$work/store/gc_events.jsonl"
echo "\$ teskel-gclog   (no log file: usage error)"
"$TOOL" 2>&1 | head -2
echo "(exit status ${PIPESTATUS[0]})"
