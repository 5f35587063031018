#!/bin/sh
# Captures the GC logs of the analysis fixtures: one JVM per shape, each for a few seconds.
#   capture.sh CLASSES_DIR OUT_DIR [CASE...]
# Each log is cut to its first lines to keep the fixtures small.
# CLASSES_DIR holds GcShapes.class (the build puts it in <build>/testing/gc_shapes/classes).
set -eu
mkdir -p "$2"
classes=$(cd "$1" && pwd)
out=$(cd "$2" && pwd)
shift 2
jdk17=${JDK17:-/usr/lib/jvm/java-17-openjdk-amd64}
jdk25=${JDK25:-/usr/lib/jvm/temurin-25-jdk-amd64}

run() {  # name max-lines jdk seconds shape jvm-options...
    name=$1 lines=$2 jdk=$3 secs=$4 shape=$5
    shift 5
    if [ -n "$only" ] && ! echo " $only " | grep -q " $name "; then return 0; fi
    echo "capturing $name" >&2
    rm -f "$out/$name.log"
    (cd "$out" && "$jdk/bin/java" "$@" -XX:ErrorFile="$out/hs_err_%p.log" \
        -Xlog:gc*:file="$out/$name.log":time,uptime,level,tags -cp "$classes" GcShapes "$shape" "$secs") \
        >/dev/null 2>&1 || echo "  $name ended with an error (expected for a heap that runs out)" >&2
    # a fixture keeps the log's first lines only (what a JVM stopped early would have written)
    head -n "$lines" "$out/$name.log" >"$out/$name.log.head" && mv "$out/$name.log.head" "$out/$name.log"
    rm -f "$out/$name.log".[0-9]*
}

only="$*"
run explicit_g1_jdk17        700  "$jdk17" 5  explicit  -XX:+UseG1GC -Xmx64m
run calm_g1_jdk17            1000 "$jdk17" 15 calm      -XX:+UseG1GC -Xms96m -Xmx96m
run humongous_g1_jdk25       500  "$jdk25" 3  humongous -XX:+UseG1GC -Xmx128m -XX:G1HeapRegionSize=1m
run tight_g1_jdk25           1200 "$jdk25" 3  tight     -XX:+UseG1GC -Xmx48m
run tight_parallel_jdk17     1000 "$jdk17" 10 tight     -XX:+UseParallelGC -Xmx48m
run metaspace_parallel_jdk17 500  "$jdk17" 10 metaspace -XX:+UseParallelGC -Xmx128m -XX:MetaspaceSize=12m -XX:MaxMetaspaceSize=48m
run tight_shenandoah_jdk17   2500 "$jdk17" 10 tight     -XX:+UseShenandoahGC -Xmx48m
run tight_zgc_jdk25          1500 "$jdk25" 4  tight     -XX:+UseZGC -Xmx64m
run retain_serial_jdk17      600  "$jdk17" 15 retain    -XX:+UseSerialGC -Xmx1g
