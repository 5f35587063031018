#!/bin/bash
# NMT detail report of ~50,000 regions (~30 MB) over 40,000 mappings: parse and correlate time
# beside the time to read the file, in one process with its pages reused and in a fresh process
# per run (as vorlan-nmt reads and parses a report once).
set -eu
: "${BIN:?build directory}"
TOOL="$BIN/bench/bench-nmt"
[ -x "$TOOL" ] || { echo "missing $TOOL (build it first)"; exit 1; }
"$TOOL"
