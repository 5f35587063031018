#!/bin/bash
# teskel uploads: the object storage stand-in on loopback checks each request's signature as the
# service does; teskel in mode gclog_only, credentials from the environment, uploads the GC events
# file of a sample JVM. A wrong secret is refused, and the run still succeeds without a key.
set -u
TOOL="$BIN/bin/teskel"
WORK_PREFIX=teskel-oss-demo source "$ROOT/scripts/lib.sh"
start_jvm java -Xmx64m -XX:+UseG1GC -Xlog:gc*:file="$work/gc.log" -cp "$SAMPLE_CP" Sample --churn --exit-after 60
sleep 2
gc_events_dir="/tmp/quenlo/teskel/$jvm_pid"

OSS_STANDIN_SECRET=demoSecret0123456789 "$BIN/bin/oss_standin" --dir "$work/oss" --key-id STS.demoKeyId \
    --region xx-region-1 >"$work/oss.out" 2>&1 &
standin_pid=$!
trap 'kill $standin_pid 2>/dev/null; cleanup' EXIT
for _ in $(seq 1 50); do grep -q LISTENING "$work/oss.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^LISTENING //p' "$work/oss.out")
echo "stand-in listening on 127.0.0.1:$port"

export TARVIK_TESKEL_ACCESS_KEY_ID=STS.demoKeyId TARVIK_TESKEL_ACCESS_KEY_SECRET=demoSecret0123456789
export TARVIK_TESKEL_SECURITY_TOKEN=demoToken TARVIK_TESKEL_ENDPOINT="http://127.0.0.1:$port"
export TARVIK_TESKEL_BUCKET=diag-artifacts TARVIK_TESKEL_TASK_ID=demo-task TARVIK_TESKEL_REGION=xx-region-1
echo "\$ teskel --mode gclog_only -p $jvm_pid -j result.json   (settings from TARVIK_TESKEL_*)"
"$TOOL" --mode gclog_only -p "$jvm_pid" -j "$work/result.json"
echo "(exit status $?)"
grep '"oss_object_key"' "$work/result.json"
echo "stored objects:"
cat "$work"/oss/objects/*.json
echo "first line of the stored object, decompressed:"
gunzip -c "$work"/oss/objects/*.data | head -1 | cut -c1-160

echo "\$ teskel --mode gclog_only ... with a wrong secret"
TARVIK_TESKEL_ACCESS_KEY_SECRET=notTheSecret "$TOOL" --mode gclog_only -p "$jvm_pid" -j "$work/result2.json" 2>&1
echo "(exit status $?)"
grep '"oss_object_key"' "$work/result2.json"
echo "in the log file:"
grep -h "Failed to upload" "$work/log/vorlan.log"
rm -rf "$gc_events_dir"
