#!/bin/bash
# vorlan --malloc-trim: a JVM in a network namespace of its own (as in a container) mallocs 256 MiB
# of native memory and frees most of it; glibc keeps it resident until the agent, loaded by
# vorlan and reached through the namespace, runs malloc_trim(0) inside the JVM.
set -u
VORLAN="$BIN/bin/vorlan"
work=$(mktemp -d /tmp/vorlan-trim-demo.XXXXXX)
jvm_pid=""
cleanup() {
    [ -n "$jvm_pid" ] && kill "$jvm_pid" 2>/dev/null && wait "$jvm_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The tools directory: Debian's jattach linked in, the test stand-in of the agent copied in.
packages="$work/work/tools/java_packages"
mkdir -p "$packages"
ln -s /usr/bin/jattach "$packages/jattach-$(uname -m)"
cp "$BIN/testing/arthas_agent/arthas-agent.jar" "$BIN/testing/arthas_agent/arthas-agent-native.so" "$packages/"
export TARVIK_WORK_PATH="$work/work" TARVIK_VORLAN_LOG_DIR="$work/log"

unshare -n sh -c 'ip link set lo up && exec java -Xmx64m -cp "$1" NativeChurn 256 120' sh \
    "$BIN/testing/native_churn/classes" >"$work/jvm.out" 2>&1 &
jvm_pid=$!
for _ in $(seq 1 100); do grep -q READY "$work/jvm.out" 2>/dev/null && break; sleep 0.2; done
grep -q READY "$work/jvm.out" || { echo "JVM did not start"; cat "$work/jvm.out"; exit 1; }
echo "JVM pid $jvm_pid: $(cat "$work/jvm.out")"
echo "RSS before: $(grep VmRSS "/proc/$jvm_pid/status")"
echo "\$ vorlan --malloc-trim -p $jvm_pid   (log level INFO)"
TARVIK_VORLAN_LOG_LEVEL=INFO "$VORLAN" --malloc-trim -p "$jvm_pid" 2>&1
echo "(exit status $?)"
echo "RSS after:  $(grep VmRSS "/proc/$jvm_pid/status")"
exit 0
