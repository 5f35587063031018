#!/bin/sh
# scripts/package-test.sh [BUILD]: installs BUILD/packages/quenlo_<version>_amd64.deb with apt-get into
# a fresh Debian 12 root (scripts/debian-root.sh, reused when present; the run works on an overlay
# of it) and runs the installed programs there: each --help and --version, `man -w`, and
# `vorlan -g` on a JVM started from that root, with the test stand-in of the agent as the
# operator's agent files. Prints the time of each step. Needs root and deb.debian.org.
set -eu
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
base="$build/debian-root"
apt_cache="$build/debian-root.apt-cache"
deb=$(find "$build/packages" -maxdepth 1 -name 'quenlo_*_amd64.deb' | sort | tail -n 1)
[ -n "$deb" ] || { echo "package-test: no package in $build/packages (make package)" >&2; exit 1; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
step_start=$(now)
step() { echo "package-test: $1: $(elapsed "$step_start") s"; step_start=$(now); }
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }

"$here/debian-root.sh" "$base"
step "Debian root ready"

work=$(mktemp -d /tmp/quenlo-package-test.XXXXXX)
root="$work/root"
jvm_pid=""
mounted=""
cleanup() {
    status=$?
    if [ -n "$jvm_pid" ]; then
        kill "$jvm_pid" 2>/dev/null
        wait "$jvm_pid" 2>/dev/null
    fi
    busy=""
    for m in $mounted; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || busy="$busy $m"; done
    # Never remove through a mount that is still there (the apt cache is bound in).
    if [ -z "$busy" ]; then rm -rf --one-file-system "$work"; else echo "package-test: still mounted:$busy; $work left" >&2; fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir -p "$root" "$work/upper" "$work/overlay-work" "$apt_cache"
if mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$root" 2>/dev/null; then
    mounted="$root"
else
    cp -a "$base/." "$root/"
fi
mount -t proc proc "$root/proc"
mounted="$root/proc $mounted"
# The packages apt fetches are kept for the next run.
mount --bind "$apt_cache" "$root/var/cache/apt/archives"
mounted="$root/var/cache/apt/archives $mounted"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
step "overlay and mounts"

in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
step "apt-get update"
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install of the package"; }
step "apt-get install ./$(basename "$deb")"

# Every program runs in the fresh root (its libraries came through Depends), knows its version,
# prints its help and was stripped.
version=$(basename "$deb" | sed 's/^quenlo_\(.*\)_amd64\.deb$/\1/')
for prog in vorlan vorlan-nmt tramsel teskel teskel-gclog; do
    out=$(in_root "$prog" --version) || fail "$prog --version: status $?"
    case $out in
        "$prog $version (commit "*")") ;;
        *) fail "$prog --version said: $out" ;;
    esac
    status=0
    in_root "$prog" --help >"$work/help.txt" 2>&1 || status=$?
    grep -q "^Usage: $prog" "$work/help.txt" || { cat "$work/help.txt"; fail "$prog --help (status $status)"; }
    grep -q -- "--version" "$work/help.txt" || fail "$prog --help does not list --version"
    if readelf -S "$root/usr/bin/$prog" | grep -q '\.debug_info'; then fail "$prog is not stripped"; fi
    [ -f "$root/usr/share/bash-completion/completions/$prog" ] || fail "no bash completion for $prog"
done
[ -f "$root/usr/share/doc/quenlo/README.md" ] || fail "README not installed"
programs=$(in_root dpkg -L quenlo | grep '^/usr/bin/.' | sort | tr '\n' ' ')
[ "$programs" = "/usr/bin/teskel /usr/bin/teskel-gclog /usr/bin/tramsel /usr/bin/vorlan /usr/bin/vorlan-nmt " ] ||
    fail "the package holds these programs: $programs"
step "programs checked"

in_root apt-get install -y -qq --no-install-recommends man-db openjdk-17-jre-headless >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install man-db openjdk-17-jre-headless"; }
step "apt-get install man-db openjdk-17-jre-headless"

page=$(in_root man -w vorlan) || fail "man -w vorlan"
[ "$page" = /usr/share/man/man1/vorlan.1.gz ] || fail "man -w vorlan said: $page"
for prog in vorlan-nmt tramsel teskel teskel-gclog; do in_root man -w "$prog" >/dev/null || fail "man -w $prog"; done
step "man -w"

# The operator's tools directory: Debian's jattach and the agent files (here the test stand-in).
tools=/opt/quenlo-test
packages="$root$tools/tools/java_packages"
mkdir -p "$packages" "$root$tools/classes"
ln -s /usr/bin/jattach "$packages/jattach-$(uname -m)"
cp "$build/testing/arthas_agent/arthas-agent.jar" "$build/testing/arthas_agent/arthas-agent-native.so" "$packages/"
# Ports of its own, so that the agent never meets a test's agent on the default ones.
free_port() {
    while :; do
        p=$(($(od -An -N2 -tu2 /dev/urandom) % 20000 + 30000))
        [ -z "$(ss -Hltn "sport = :$p")" ] && { echo "$p"; return; }
    done
}
printf 'arthas.httpPort=%s\narthas.telnetPort=%s\n' "$(free_port)" "$(free_port)" >"$packages/arthas.properties"
cp "$build/testing/java_sample/classes/"*.class "$root$tools/classes/"

# Started without a shell between, so that $! is the JVM.
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
    java -XX:ErrorFile=/tmp/hs_err_pid%p.log -cp "$tools/classes" Sample >"$work/jvm.out" 2>&1 &
jvm_pid=$!
ready=""
for _ in $(seq 1 300); do
    if grep -q "^READY $jvm_pid\$" "$work/jvm.out" 2>/dev/null; then ready=1; break; fi
    kill -0 "$jvm_pid" 2>/dev/null || break
    sleep 0.2
done
[ -n "$ready" ] || { cat "$work/jvm.out"; fail "the JVM in the root did not start"; }
step "JVM started in the root"

in_root /usr/bin/env TARVIK_WORK_PATH="$tools" vorlan -g -p "$jvm_pid" -j /tmp/report.json >"$work/vorlan.out" 2>&1 ||
    { cat "$work/vorlan.out"; fail "vorlan -g -p $jvm_pid: status $?"; }
grep -q '"version": *"2.0"' "$root/tmp/report.json" || { head -c 2000 "$root/tmp/report.json"; fail "vorlan -g wrote no report"; }
step "vorlan -g"

kill "$jvm_pid"
wait "$jvm_pid" || true
jvm_pid=""
if ls "$root"/tmp/hs_err_pid* >/dev/null 2>&1; then head -20 "$root"/tmp/hs_err_pid*; fail "the JVM crashed"; fi
echo "package-test: passed ($(basename "$deb"), $(du -k "$deb" | cut -f1) KB)"
