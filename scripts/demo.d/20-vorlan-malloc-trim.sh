#!/bin/bash
# vorlan --malloc-trim: a JVM in a network namespace of its own (as in a container) mallocs 256 MiB
# of native memory and frees most of it; glibc keeps it resident until the agent, loaded by
# vorlan and reached through the namespace, runs malloc_trim(0) inside the JVM.
set -u
VORLAN="$BIN/bin/vorlan"
WORK_PREFIX=vorlan-trim-demo source "$ROOT/scripts/lib.sh"
agent_packages
start_jvm unshare -n sh -c 'ip link set lo up && exec java -Xmx64m -cp "$1" NativeChurn 256 120' sh \
    "$BIN/testing/native_churn/classes"
echo "JVM pid $jvm_pid: $(cat "$work/jvm.out")"
echo "RSS before: $(grep VmRSS "/proc/$jvm_pid/status")"
echo "\$ vorlan --malloc-trim -p $jvm_pid   (log level INFO)"
TARVIK_VORLAN_LOG_LEVEL=INFO "$VORLAN" --malloc-trim -p "$jvm_pid" 2>&1
echo "(exit status $?)"
echo "RSS after:  $(grep VmRSS "/proc/$jvm_pid/status")"
exit 0
