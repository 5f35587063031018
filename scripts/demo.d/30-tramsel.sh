#!/bin/bash
# tramsel on a sample multi-threaded process: glibc malloc statistics per arena and heap.
set -eu
: "${BIN:?build directory}"
WORK=$(mktemp -d /tmp/tramsel-demo.XXXXXX)
PID=""
cleanup() { [ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
"$BIN/bin/malloc_target" "$WORK/glibc.txt" > "$WORK/target.out" &
PID=$!
for _ in $(seq 100); do grep -q READY "$WORK/target.out" 2>/dev/null && break; sleep 0.1; done
grep -q READY "$WORK/target.out" || { echo "sample process did not get ready"; exit 1; }
echo "\$ tramsel $PID --show-cpu"
"$BIN/bin/tramsel" "$PID" --show-cpu
echo
echo "glibc's own malloc_stats() in the same process:"
grep -v -e '^mallinfo2' -e '^READY' "$WORK/glibc.txt"
