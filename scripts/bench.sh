#!/bin/bash
# Runs every benchmark under bench/ (built as bench_* programs) and prints its figures.
set -eu
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
for b in "$ROOT"/bench/*/run.sh; do
    [ -e "$b" ] || continue
    echo "=== $(basename "$(dirname "$b")") ==="
    BIN="$ROOT/$BUILD" ROOT="$ROOT" bash "$b"
done
