# Sourced by the demo steps and the benchmarks (with BIN set): a work directory removed at exit,
# a tools directory with jattach and the stand-in agent, and a JVM started and waited for.
work=$(mktemp -d "/tmp/${WORK_PREFIX:-quenlo-demo}.XXXXXX")
jvm_pid=""
cleanup() {
    # The JVM's own status after SIGTERM (143) is no failure of the script that ends it.
    if [ -n "$jvm_pid" ] && kill "$jvm_pid" 2>/dev/null; then wait "$jvm_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
export TARVIK_VORLAN_LOG_DIR="$work/log"

# agent_packages [HTTP_PORT TELNET_PORT]: Debian's jattach linked in, the agent's test stand-in
# copied in, on ports of the caller's own when given.
agent_packages() {
    packages="$work/work/tools/java_packages"
    mkdir -p "$packages"
    ln -s /usr/bin/jattach "$packages/jattach-$(uname -m)"
    cp "$BIN/testing/arthas_agent/arthas-agent.jar" "$BIN/testing/arthas_agent/arthas-agent-native.so" "$packages/"
    if [ $# -eq 2 ]; then
        printf 'arthas.httpPort=%s\narthas.telnetPort=%s\n' "$1" "$2" >"$packages/arthas.properties"
    fi
    export TARVIK_WORK_PATH="$work/work"
}

# start_jvm COMMAND...: runs it in the background (output in $work/jvm.out) and waits up to a
# minute for its READY line; sets jvm_pid.
start_jvm() {
    "$@" >"$work/jvm.out" 2>&1 &
    jvm_pid=$!
    for _ in $(seq 1 300); do grep -q READY "$work/jvm.out" 2>/dev/null && return 0; sleep 0.2; done
    echo "JVM did not start:"
    cat "$work/jvm.out"
    exit 1
}

SAMPLE_CP="$BIN/testing/java_sample/classes"
