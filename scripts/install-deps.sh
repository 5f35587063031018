#!/bin/sh
# Installs the Debian packages the build, the tests, the benchmarks and the demo need.
# Idempotent: when everything is present it only runs one dpkg query.
set -eu
PACKAGES="
build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
libpcre2-dev nlohmann-json3-dev libcli11-dev libtomlplusplus-dev
libcurl4-openssl-dev libssl-dev zlib1g-dev libarchive-dev libelf-dev
libspdlog-dev libfmt-dev libutf8proc-dev libcpp-httplib-dev
googletest libgtest-dev libgmock-dev
gcc-multilib g++-multilib libc6-dbg gdb qemu-user libjemalloc2
openjdk-17-jdk-headless jattach
iproute2 util-linux procps psmisc hyperfine
"
# Each further topic (packaging, browser tests, images, ...) lists its packages in scripts/deps.d/*.list,
# one or more per line; '#' starts a comment.
for list in "$(dirname "$0")"/deps.d/*.list; do
    [ -f "$list" ] || continue
    PACKAGES="$PACKAGES $(sed 's/#.*//' "$list" | tr '\n' ' ')"
done
missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
"$(dirname "$0")"/install-web-deps.sh
[ -z "$missing" ] && exit 0
echo "install-deps: installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
echo "install-deps: done"
