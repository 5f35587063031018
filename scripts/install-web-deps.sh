#!/bin/sh
# Installs the pinned npm packages of testing/browser (the chart library the HTML reports embed,
# the browser harness of their tests) from its package-lock.json. Quick and silent when the
# installed tree already matches the lock.
set -eu
DIR="$(cd "$(dirname "$0")/../testing/browser" && pwd)"
STAMP="$DIR/node_modules/.quenlo-lock"
if [ -f "$STAMP" ] && cmp -s "$STAMP" "$DIR/package-lock.json"; then
    exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
echo "install-web-deps: npm ci in testing/browser"
(cd "$DIR" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
cp "$DIR/package-lock.json" "$STAMP"
