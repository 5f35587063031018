#!/bin/bash
# vorlan -g: the memory report of a sample JVM with Native Memory Tracking in detail mode, printed
# as the console tables; then the same report as a JSON document (first keys shown).
set -u
VORLAN="$BIN/bin/vorlan"
work=$(mktemp -d /tmp/vorlan-report-demo.XXXXXX)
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
# Ports of the demo's own, so that an agent elsewhere on the machine is never in the way.
printf 'arthas.httpPort=18563\narthas.telnetPort=13658\n' >"$packages/arthas.properties"
export TARVIK_WORK_PATH="$work/work" TARVIK_VORLAN_LOG_DIR="$work/log"

java -Xmx256m -XX:+UseG1GC -XX:NativeMemoryTracking=detail -cp "$BIN/testing/java_sample/classes" Sample \
    --heap-mb 64 --direct-mb 16 --threads 8 --exit-after 180 >"$work/jvm.out" 2>&1 &
jvm_pid=$!
for _ in $(seq 1 150); do grep -q READY "$work/jvm.out" 2>/dev/null && break; sleep 0.2; done
grep -q READY "$work/jvm.out" || { echo "sample JVM did not start"; exit 1; }
echo "sample JVM with NMT detail: pid $jvm_pid"

echo "\$ vorlan -p $jvm_pid -g"
"$VORLAN" -p "$jvm_pid" -g
echo "(exit status $?)"
echo "\$ vorlan -p $jvm_pid -g -j report.json"
"$VORLAN" -p "$jvm_pid" -g -j "$work/report.json"
echo "(exit status $?)"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("keys:", ", ".join(d)); print("rssMemory:", json.dumps(d["rssMemory"]))' "$work/report.json" 2>/dev/null \
    || head -c 600 "$work/report.json"
exit 0
