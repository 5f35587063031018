#!/bin/sh
# scripts/debian-root.sh DIR: a Debian 12 (bookworm) minbase root at DIR, made with debootstrap from
# deb.debian.org once and reused when present. The downloaded packages stay in DIR.cache for
# the next run.
# The package test works on an overlay of it (never changing it); the container image is built on it.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
if [ -f "$dir/.quenlo-root-complete" ]; then
    exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "$0: debootstrap needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "$0: debootstrap missing (scripts/install-deps.sh)" >&2; exit 1; }
mkdir -p "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")
# Two callers at once (the package test and the image build) make it once.
exec 9>"$dir.lock"
flock 9
[ -f "$dir/.quenlo-root-complete" ] && exit 0
cache="$dir.cache"
mkdir -p "$cache"
# A half-made root from an interrupted run is made again from the start. debootstrap mounts file
# systems inside it; one left mounted stops the removal instead of being emptied.
partial="$dir.partial"
rm -rf --one-file-system "$partial"
start=$(date +%s)
debootstrap --variant=minbase --cache-dir="$cache" bookworm "$partial" "$mirror" >"$dir.log" 2>&1 || {
    echo "$0: debootstrap failed, see $dir.log" >&2
    tail -5 "$dir.log" >&2
    exit 1
}
# The packages are in DIR.cache already; the root keeps none.
rm -f "$partial"/var/cache/apt/archives/*.deb
touch "$partial/.quenlo-root-complete"
rm -rf --one-file-system "$dir"
mv "$partial" "$dir"
echo "debian-root: $dir made in $(($(date +%s) - start)) s"
