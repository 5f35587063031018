#!/bin/bash
# Starts a sample Java process and runs the tools against it.
set -eu
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD"
for d in "$ROOT"/scripts/demo.d/*.sh; do
    [ -e "$d" ] || continue
    echo "=== $(basename "$d" .sh) ==="
    BIN="$BIN" ROOT="$ROOT" bash "$d"
done
