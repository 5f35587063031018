#!/bin/bash
# Runs every benchmark under bench/ (built as bench_* programs) and prints its figures. A bench
# that fails does not keep the others from running; the status is 1 when any failed.
set -u
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
failed=()
for b in "$ROOT"/bench/*/run.sh; do
    [ -e "$b" ] || continue
    name=$(basename "$(dirname "$b")")
    echo "=== $name ==="
    BIN="$ROOT/$BUILD" ROOT="$ROOT" bash "$b"
    status=$?
    if [ "$status" -ne 0 ]; then
        echo "=== $name: failed with status $status"
        failed+=("$name")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "benches that failed: ${failed[*]}"
    exit 1
fi
echo "all benches ran"
