#!/bin/bash
# vorlan: command line, target selection and the memory budget of profiling, against a sample
# JVM that this step starts and stops.
set -u
VORLAN="$BIN/bin/vorlan"
WORK_PREFIX=vorlan-demo source "$ROOT/scripts/lib.sh"
export TARVIK_WORK_PATH="$work/work"
mkdir -p "$TARVIK_WORK_PATH/tools"
start_jvm java -Xmx128m -XX:+UseSerialGC -cp "$SAMPLE_CP" Sample --heap-mb 64 --exit-after 120
echo "sample JVM: pid $jvm_pid"

run() {
    echo "\$ vorlan $*"
    "$VORLAN" "$@" 2>&1
    echo "(exit status $?)"
}

echo "\$ vorlan --help"
"$VORLAN" --help | head -4
echo "(exit status ${PIPESTATUS[0]})"
echo "# the sample JVM passes the Java check; with no job asked for, nothing more happens"
run -p "$jvm_pid"
echo "# this shell is not a Java process"
run -p $$
run --pid not-a-number

# Top-process choice without a pid. The host root shown to vorlan holds only this demo's
# processes, so the demo never touches another JVM on the machine.
mkdir -p "$work/host/proc"
ln -s "/proc/$jvm_pid" "$work/host/proc/$jvm_pid"
ln -s "/proc/$$" "$work/host/proc/$$"
ln -s /proc/self "$work/host/proc/self"
echo "\$ ROOT_DIR=$work/host vorlan -g   (log level INFO; the report itself needs the agent files, not set up here)"
ROOT_DIR="$work/host" TARVIK_VORLAN_LOG_LEVEL=INFO "$VORLAN" -g 2>&1 | grep -E "Found|auto-selected|ERROR"

# Without a pod the budget for profiling is the host's MemAvailable against 300 MiB; it passes,
# and the unknown upload mode is refused after it.
grep MemAvailable /proc/meminfo
run -p "$jvm_pid" -c --jfr-upload-mode oss-block
exit 0
