#!/bin/bash
# scripts/image-test.sh [BUILD]: the image (make image) run the way deploy/job.yaml runs it, against
# a JVM of another user on this host: its pid namespace, its root read-only at /host, the Job's
# capabilities, environment, command line and limits. The same command line run on the host
# against a twin JVM must give the same documents (figures within the JVMs' own swing), and the
# container must leave no more in the host's /tmp/quenlo than the host run.
set -eu
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "$BUILD" && pwd)
. "$ROOT/scripts/image-lib.sh"
JOB="$ROOT/deploy/job.yaml"
JVM_USER=65534   # nobody: jattach then takes on the JVM's user, and the tools hand it their directory
TESKEL_STORE=/tmp/quenlo

$PODMAN image exists "$IMAGE:latest" || { echo "image-test: no $IMAGE:latest (make image)" >&2; exit 1; }

work=$(mktemp -d /tmp/quenlo-image-test.XXXXXX)
chmod 711 "$work"
jvm_pids=()
cleanup() {
    set +e
    for p in "${jvm_pids[@]}"; do
        kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
        rm -rf "$TESKEL_STORE/vorlan/$p" "$TESKEL_STORE/teskel/$p"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT
trap "exit 143" TERM
fail() { echo "image-test: FAILED: $*" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# tools_dir NAME: a tools directory as an operator lays it out on a node, its agent on ports of its own.
tools_dir() {
    local packages="$work/$1/tools/java_packages"
    mkdir -p "$packages"
    ln -s /usr/bin/jattach "$packages/jattach-$(uname -m)"
    cp "$BIN/testing/arthas_agent/arthas-agent.jar" "$BIN/testing/arthas_agent/arthas-agent-native.so" "$packages/"
    printf 'arthas.httpPort=%s\narthas.telnetPort=%s\n' "$(free_port)" "$(free_port)" >"$packages/arthas.properties"
}

# start_jvm NAME: a JVM of JVM_USER with a GC log, fixed live heap and direct memory; sets jvm_pid.
mkdir -p "$work/jvm" && chown "$JVM_USER" "$work/jvm"
start_jvm() {
    local out="$work/jvm/$1.out"
    setpriv --reuid="$JVM_USER" --regid="$JVM_USER" --clear-groups \
        java -Xmx128m -XX:+UseG1GC -Xlog:gc*:file="$work/jvm/gc-%p.log" -XX:ErrorFile="$work/jvm/hs_err_pid%p.log" \
        -Duser.home="$work/jvm" -cp "$BIN/testing/java_sample/classes" Sample --heap-mb 32 --direct-mb 8 \
        --exit-after 600 >"$out" 2>&1 &
    jvm_pid=$!
    jvm_pids+=("$jvm_pid")
    for _ in $(seq 1 300); do grep -q READY "$out" 2>/dev/null && return 0; sleep 0.2; done
    cat "$out"
    fail "JVM $1 did not start"
}

# The Job's pod as podman arguments (NUL-separated): hostPID, user, capabilities, read-only root,
# limits, mounts with the node's paths mapped into this test, plain environment, command line.
# TARGET names the container's JVM; Secret and field references are left out.
job_as_podman() {
    python3 - "$JOB" "$1" "$work" "$IMAGE:latest" <<'EOF'
import sys, yaml
job_file, pid, work, image = sys.argv[1:]
job = next(d for d in yaml.safe_load_all(open(job_file)) if d and d.get("kind") == "Job")
spec = job["spec"]["template"]["spec"]
c = spec["containers"][0]
node_paths = {"/": "/", "/opt/quenlo/tools": work + "/container/tools", "/var/lib/quenlo/reports": work + "/container-reports"}
args = ["run", "--rm", "--network=none", "--hostname=diagnose-test"]
if spec.get("hostPID"):
    args.append("--pid=host")
sc = c.get("securityContext", {})
if "runAsUser" in sc:
    args.append("--user=%d" % sc["runAsUser"])
if sc.get("privileged"):
    args.append("--privileged")
args += ["--cap-drop=" + d.lower() for d in sc.get("capabilities", {}).get("drop", [])]
args += ["--cap-add=" + a for a in sc.get("capabilities", {}).get("add", [])]
if sc.get("readOnlyRootFilesystem"):
    args += ["--read-only", "--read-only-tmpfs=false"]
limits = c["resources"]["limits"]
memory = limits["memory"]
args.append("--memory=" + (memory[:-2] + memory[-2].lower() if memory.endswith("i") else memory))
cpu = str(limits["cpu"])
args.append("--cpus=" + (str(int(cpu[:-1]) / 1000) if cpu.endswith("m") else cpu))
volumes = {v["name"]: v for v in spec["volumes"]}
for m in c["volumeMounts"]:
    v = volumes[m["name"]]
    if "hostPath" in v:
        opts = ["ro" if m.get("readOnly") else "rw"]
        if m.get("mountPropagation") == "HostToContainer":
            opts.append("rslave")
        args.append("--volume=%s:%s:%s" % (node_paths[v["hostPath"]["path"]], m["mountPath"], ",".join(opts)))
    elif "emptyDir" in v:
        args.append("--tmpfs=" + m["mountPath"])
    else:
        sys.exit("image-test: the Job's volume %s is of a kind this test does not mirror" % m["name"])
for e in c.get("env", []):
    if e["name"] == "TARGET":
        args.append("--env=TARGET=-p " + pid)
    elif "value" in e:
        args.append("--env=%s=%s" % (e["name"], e["value"]))
args.append(image)
args += c.get("command", []) + c.get("args", [])
sys.stdout.write("\0".join(args) + "\0")
EOF
}

tools_dir host
tools_dir container
mkdir -p "$work/host-reports" "$work/container-reports"
start_jvm host
host_pid=$jvm_pid
start_jvm container
container_pid=$jvm_pid

mapfile -d '' podman_args < <(job_as_podman "$container_pid")
[ "${#podman_args[@]}" -gt 4 ] || fail "could not read $JOB"
# The Job's own command line (after the image) for the host run.
for i in "${!podman_args[@]}"; do [ "${podman_args[$i]}" = "$IMAGE:latest" ] && job_command=("${podman_args[@]:$((i + 1))}"); done

echo "image-test: host run (pid $host_pid) and container run (pid $container_pid) of the Job's command line"
start=$(date +%s)
(
    export PATH="$BIN/bin:$PATH" TARGET="-p $host_pid" REPORTS="$work/host-reports" HOSTNAME=diagnose-test
    export TARVIK_WORK_PATH="$work/host" TARVIK_VORLAN_LOG_DIR="$work/host-log"
    "${job_command[@]}"
) >"$work/host.out" 2>&1 &
host_run=$!
container_status=0
# shellcheck disable=SC2086
$PODMAN "${podman_args[0]}" $PODMAN_LIMITS "${podman_args[@]:1}" >"$work/container.out" 2>&1 || container_status=$?
host_status=0
wait "$host_run" || host_status=$?
echo "image-test: both runs took $(($(date +%s) - start)) s"
[ "$host_status" -eq 0 ] || { cat "$work/host.out"; fail "host run ended with $host_status"; }
[ "$container_status" -eq 0 ] || { cat "$work/container.out"; fail "container run ended with $container_status"; }

# What each run left in the host's /tmp/quenlo for its JVM, names with the pid and times made alike.
left_behind() {
    (cd "$TESKEL_STORE" 2>/dev/null && find . -path "./*/$1" -o -path "./*/$1/*" | sort |
        sed -e "s/$1/PID/g" -e 's/[0-9]\{10\}/EPOCH/g')
}
left_behind "$host_pid" >"$work/left-host"
left_behind "$container_pid" >"$work/left-container"
extra=$(comm -13 "$work/left-host" "$work/left-container")
[ -z "$extra" ] || fail "the container left in $TESKEL_STORE beyond a host run: $extra"

python3 - "$work/host-reports/diagnose-test" "$work/container-reports/diagnose-test" "$host_pid" "$container_pid" <<'EOF'
import json, re, sys
host_dir, container_dir, host_pid, container_pid = sys.argv[1:]
# Figures move by themselves between two twin JVMs, within a quarter and a little more: a MiB
# of memory (glibc's caches, what the JVM allocates while it runs), a few counts, and the whole
# young generation, which the collector sizes as it goes. Times are only checked for their sign.
RELATIVE, BYTES, COUNT, YOUNG = 0.25, 1 << 20, 4, 32 << 20
TIME = re.compile(r"(_ms|_sec|_at|time|Time|timestamp)(_|$)")
problems = []

def text(s, pid, container):
    s = s.replace(pid, "PID")
    if container and s.startswith("/host/"):
        s = s[len("/host"):]   # the container sees the host's paths under ROOT_DIR
    s = re.sub(r"(?<!\d)\d{10}(?!\d)", "EPOCH", s)
    # A tool's own output (jcmd's) compares by its words, its figures move.
    return re.sub(r"\d+", "N", s) if "\n" in s else s

def identity(entry, pid, container):
    if not isinstance(entry, dict):
        return None
    return tuple(text(v, pid, container) for k, v in sorted(entry.items()) if isinstance(v, str)) or None

def compare(h, c, path):
    name = path.rsplit(".", 1)[-1]
    if isinstance(h, dict) and isinstance(c, dict):
        if set(h) != set(c):
            problems.append("%s: keys %s on the host, %s in the container" % (path, sorted(set(h) - set(c)), sorted(set(c) - set(h))))
        for k in set(h) & set(c):
            compare(h[k], c[k], path + "." + k)
    elif isinstance(h, list) and isinstance(c, list):
        # Entries may be ordered by size or time: those named alike (by their texts) are compared,
        # the others only for their structure.
        if len(h) != len(c):
            problems.append("%s: %d entries on the host, %d in the container" % (path, len(h), len(c)))
        named = {identity(b, container_pid, True): b for b in c}
        for a, b in zip(h, c):
            match = named.get(identity(a, host_pid, False))
            if not isinstance(a, (dict, list)):
                compare(a, b, path + "[]")
            elif match is not None:
                compare(a, match, path + "[]")
            else:
                shape(a, b, path + "[]")
    elif isinstance(h, str) and isinstance(c, str):
        if text(h, host_pid, False) != text(c, container_pid, True):
            problems.append("%s: %r on the host, %r in the container" % (path, h, c))
    elif isinstance(h, bool) or isinstance(c, bool) or h is None or c is None:
        if h != c:
            problems.append("%s: %r on the host, %r in the container" % (path, h, c))
    elif isinstance(h, (int, float)) and isinstance(c, (int, float)):
        if name == "pid":
            return
        if TIME.search(name):
            ok = (h < 0) == (c < 0)
        else:
            largest = max(abs(h), abs(c))
            if "eden" in path or "survivor" in path:
                floor = YOUNG
            elif ".processMemory." in path:   # KiB
                floor = BYTES >> 10
            elif largest >= 65536 or "bytes" in name or "size" in name:
                floor = BYTES
            else:
                floor = COUNT
            ok = abs(h - c) <= RELATIVE * largest + floor
        if not ok:
            problems.append("%s: %r on the host, %r in the container" % (path, h, c))
    else:
        problems.append("%s: %r on the host, %r in the container" % (path, h, c))

def shape(h, c, path):
    if isinstance(h, dict) and isinstance(c, dict):
        if set(h) != set(c):
            problems.append("%s: keys %s on the host, %s in the container" % (path, sorted(h), sorted(c)))
    elif type(h) != type(c) and not (isinstance(h, (int, float)) and isinstance(c, (int, float))):
        problems.append("%s: %r on the host, %r in the container" % (path, h, c))

for name in ("vorlan.json", "teskel.json"):
    try:
        host, container = (json.load(open(d + "/" + name)) for d in (host_dir, container_dir))
    except (OSError, ValueError) as e:
        problems.append("%s: %s" % (name, e))
        continue
    compare(host, container, name)
for p in problems:
    print("image-test: " + p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF

# Both JVMs end as a JVM ends on SIGTERM, with no fatal error file.
for p in "${jvm_pids[@]}"; do
    kill -TERM "$p"
    status=0
    wait "$p" || status=$?
    [ "$status" -eq 143 ] || fail "JVM $p ended with $status on SIGTERM"
done
jvm_pids_ended=("${jvm_pids[@]}")
jvm_pids=()
for p in "${jvm_pids_ended[@]}"; do rm -rf "$TESKEL_STORE/vorlan/$p" "$TESKEL_STORE/teskel/$p"; done
! ls "$work"/jvm/hs_err_pid* >/dev/null 2>&1 || fail "a JVM wrote a fatal error file"
echo "image-test: passed: the container's documents match the host's; in $TESKEL_STORE it left" \
    "$(grep -c . "$work/left-container") entries, the host run $(grep -c . "$work/left-host")"
