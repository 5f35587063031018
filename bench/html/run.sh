#!/bin/bash
# The GC report page of a 24-hour G1 log of 100,000 collections: teskel-gclog --html writes it,
# headless Chromium renders it (goal: at most 2 s), and its size (goal: under 5 MiB).
set -eu
: "${BIN:?build directory}" "${ROOT:?repository}"
TOOL="$BIN/bin/teskel-gclog"
HARNESS="$ROOT/testing/browser/check_reports.js"
[ -x "$TOOL" ] || { echo "missing $TOOL (build it first)"; exit 1; }
if [ ! -x /usr/bin/chromium ] || [ ! -d "$ROOT/testing/browser/node_modules/playwright-core" ]; then
    echo "chromium or playwright-core missing: run scripts/install-deps.sh"; exit 1
fi
WORK=$(mktemp -d /tmp/html-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
EVENTS=${HTML_BENCH_EVENTS:-100000}

# Young collections mostly, some mixed, remark and cleanup pauses, a few full ones; event 54321
# is the longest pause (1234.567 ms), which the page must keep.
awk -v n="$EVENTS" 'BEGIN {
    srand(27);
    print "[2026-12-15T00:00:00.001+0000][0.001s][info][gc] Using G1";
    step = 86399.0 / n;
    for (i = 0; i < n; i++) {
        t = i * step + rand() * step * 0.5;
        r = rand();
        if (i == 54321)   { kind = "Pause Full (G1 Compaction Pause)"; p = 1234.567 }
        else if (r < 0.86) { kind = "Pause Young (Normal) (G1 Evacuation Pause)"; p = 2 + rand() * 8 + (rand() < 0.01 ? rand() * 60 : 0) }
        else if (r < 0.93) { kind = "Pause Young (Mixed) (G1 Evacuation Pause)"; p = 5 + rand() * 25 }
        else if (r < 0.96) { kind = "Pause Remark"; p = 1 + rand() * 4 }
        else if (r < 0.99) { kind = "Pause Cleanup"; p = 0.1 + rand() }
        else               { kind = "Pause Full (G1 Compaction Pause)"; p = 100 + rand() * 700 }
        before = 60 + int(rand() * 180); after = 10 + int(rand() * 40);
        ms = int(t * 1000); h = int(ms / 3600000); m = int(ms / 60000) % 60; sec = int(ms / 1000) % 60;
        printf "[2026-12-15T%02d:%02d:%02d.%03d+0000][%d.%03ds][info][gc          ] GC(%d) %s %dM->%dM(256M) %.3fms\n",
               h, m, sec, ms % 1000, int(ms / 1000), ms % 1000, i, kind, before, after, p;
    }
}' > "$WORK/gc.log"

t0=$(date +%s.%N)
"$TOOL" --html "$WORK/gc.html" "$WORK/gc.log" > "$WORK/scrape.json"
t1=$(date +%s.%N)
node "$HARNESS" --user-data-dir "$WORK/profile" "$WORK/gc.html" > "$WORK/page.json"
node -e '
const r = JSON.parse(require("fs").readFileSync(process.argv[1]))[0];
const bad = r.console_errors.length + r.page_errors.length + r.requests.length;
const size = require("fs").statSync(process.argv[2]).size;
console.log(`html     ${r.keys.events} events over 24 h: page ${(size / 1048576).toFixed(2)} MiB (goal < 5 MiB), ` +
            `render ${(r.render_ms / 1000).toFixed(2)} s (goal <= 2 s), written in ${process.argv[3]} s, ` +
            `charts drawn ${r.drawn}/${r.charts}, longest pause ${r.keys["pauses.max_ms"]}, problems ${bad}`);
if (bad || r.drawn !== r.charts) process.exit(1);
' "$WORK/page.json" "$WORK/gc.html" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
