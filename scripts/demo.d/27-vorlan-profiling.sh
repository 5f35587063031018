#!/bin/bash
# vorlan profiling, mode oss: the stand-in profiling agent records CPU, allocation and lock events
# of a sample JVM for a few seconds with the JDK's flight recorder; every recording, the last one
# written at the stop included, goes to the object storage stand-in, and the store directory in
# the target is removed afterwards.
set -u
VORLAN="$BIN/bin/vorlan"
WORK_PREFIX=vorlan-profiling-demo source "$ROOT/scripts/lib.sh"
packages="$work/work/tools/java_packages"
mkdir -p "$packages"
ln -s /usr/bin/jattach "$packages/jattach-$(uname -m)"
cp "$BIN/testing/halvern/halvern.jar" "$BIN/testing/halvern/collector" "$BIN/testing/halvern/configuration.toml" "$packages/"
export TARVIK_WORK_PATH="$work/work"
start_jvm java -Xmx64m -cp "$SAMPLE_CP" Sample --churn --exit-after 120

OSS_STANDIN_SECRET=demoSecret0123456789 "$BIN/bin/oss_standin" --dir "$work/oss" --key-id STS.demoKeyId \
    >"$work/oss.out" 2>&1 &
standin_pid=$!
trap 'kill $standin_pid 2>/dev/null; cleanup' EXIT
for _ in $(seq 1 50); do grep -q LISTENING "$work/oss.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^LISTENING //p' "$work/oss.out")
echo "stand-in listening on 127.0.0.1:$port"

export TARVIK_VORLAN_ACCESS_KEY_ID=STS.demoKeyId TARVIK_VORLAN_ACCESS_KEY_SECRET=demoSecret0123456789
store="$work/store"
echo "\$ vorlan -p $jvm_pid -c -m -l --duration 5 --jfr-upload-mode oss --bucket profiles --endpoint http://127.0.0.1:$port --task-id demo-task --store-path STORE   (log level INFO)"
TARVIK_VORLAN_LOG_LEVEL=INFO "$VORLAN" -p "$jvm_pid" -c -m -l --duration 5 --jfr-upload-mode oss --bucket profiles \
    --endpoint "http://127.0.0.1:$port" --task-id demo-task --store-path "$store" 2>&1 | grep -E "zevagent - (INFO|ERROR) - (Starting|ZEV|File uploaded|Failed|Java memory)"
echo "(exit status ${PIPESTATUS[0]})"
echo "store directory afterwards: $(ls -A "$store" 2>/dev/null | wc -l) entries in $store"
echo "uploaded keys:"
sed -n 's/.*"key":"\([^"]*\)".*/  \1/p' "$work"/oss/objects/*.json | sort
first=$(ls "$work"/oss/objects/*.data | head -1)
echo "summary of $(sed -n 's/.*"key":"\([^"]*\)".*/\1/p' "${first%.data}.json"):"
gunzip -c "$first" >"$work/first.jfr"
jfr summary "$work/first.jfr" | grep -E "Start:|Duration:|jdk\.(ExecutionSample|ObjectAllocationSample|ThreadPark|JavaMonitorWait) "
exit 0
