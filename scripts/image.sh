#!/bin/sh
# scripts/image.sh [BUILD]: the container image localhost/quenlo:<version> and :latest from the
# Debian package in BUILD/packages, on a base imported once from the Debian 12 root that
# scripts/debian-root.sh makes at BUILD/debian-root (DEBIAN_ROOT to use another).
set -eu
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/image-lib.sh"
debroot=${DEBIAN_ROOT:-$BUILD/debian-root}

deb=$(ls -t "$BUILD"/packages/quenlo_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "image: no quenlo_*_amd64.deb in $BUILD/packages (make package)" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)

start=$(date +%s)
context=$(mktemp -d /tmp/quenlo-image.XXXXXX)
trap 'rm -rf "$context"' EXIT
# quiet_run LOG COMMAND...: the command's output goes to LOG, shown only when it fails.
quiet_run() {
    log=$1; shift
    "$@" >"$log" 2>&1 || { status=$?; cat "$log" >&2; exit "$status"; }
}
"$ROOT/scripts/debian-root.sh" "$debroot"
# The base follows the root: made again when the root is newer than the base.
root_made=$(stat -c %Y "$debroot/.quenlo-root-complete")
if [ "$($PODMAN image inspect --format '{{index .Labels "quenlo.root-made"}}' "$BASE_IMAGE" 2>/dev/null)" != "$root_made" ]; then
    tar -C "$debroot" --numeric-owner --exclude=./.quenlo-root-complete \
        --exclude='./dev/*' --exclude='./proc/*' --exclude='./sys/*' -cf "$context/root.tar" .
    # shellcheck disable=SC2086
    quiet_run "$context/import.log" $PODMAN import --change "LABEL quenlo.root-made=$root_made" \
        --change 'CMD ["/bin/bash"]' "$context/root.tar" "$BASE_IMAGE"
    rm -f "$context/root.tar"
    # The base this one replaces.
    $PODMAN image prune --force --filter label=quenlo.root-made >/dev/null 2>&1 || true
fi

previous=$($PODMAN image inspect --format '{{.Id}}' "$IMAGE:latest" 2>/dev/null || true)
cp "$deb" "$context/quenlo.deb"
cp "$ROOT/deploy/Containerfile" "$context/Containerfile"
# apt inside the build reaches the Debian mirror through the host's network.
# shellcheck disable=SC2086
quiet_run "$context/build.log" $PODMAN build --network=host $PODMAN_LIMITS --build-arg "BASE=$BASE_IMAGE" \
    --label "org.opencontainers.image.version=$version" \
    -t "$IMAGE:$version" -t "$IMAGE:latest" -f "$context/Containerfile" "$context"
current=$($PODMAN image inspect --format '{{.Id}}' "$IMAGE:latest")
# The image this one replaces, unless a container still uses it.
[ -z "$previous" ] || [ "$previous" = "$current" ] || $PODMAN rmi "$previous" >/dev/null 2>&1 || true
size=$($PODMAN image inspect --format '{{.Size}}' "$IMAGE:latest")
echo "image: $IMAGE:$version built in $(($(date +%s) - start)) s, $((size / 1048576)) MiB"
