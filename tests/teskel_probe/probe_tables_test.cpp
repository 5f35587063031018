// The probe's pure readings: major version, flag map, collector and generation names, procfs
// uptime fields and the channel block.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "teskel/probe/jvm_probe.h"

using namespace teskel;
using json = nlohmann::ordered_json;

namespace {

// A leading 25 is ambiguous: 25.302-b08 on its own must read as 8, while 25.0.3+9-LTS followed by
// JDK 25.0.3 must read as 25. The old 1.x form gives its second number, so 1.8.0_302 is 8. Text
// without a usable version gives 0, not an error, and later code treats 0 as an unknown version.
TEST(MajorVersion, Table) {
    const std::vector<std::pair<std::string, int>> cases = {
        // VM.version of JDK 8: rule 2 (JDK word) and rule 3 (HotSpot 25.x) agree.
        {"OpenJDK 64-Bit Server VM version 25.302-b08\nJDK 8.0_302", 8},
        {"OpenJDK 64-Bit Server VM version 25.302-b08", 8},
        {"OpenJDK 64-Bit Server VM version 11.0.14+9-LTS\nJDK 11.0.14", 11},
        // What JDK 17 and JDK 25 really print.
        {"OpenJDK 64-Bit Server VM version 17.0.15+6-Debian-1deb12u1\nJDK 17.0.15", 17},
        {"OpenJDK 64-Bit Server VM version 25.0.3+9-LTS\nJDK 25.0.3", 25},
        {"openjdk version \"17.0.2\" 2022-01-18", 17},
        {"java version \"1.8.0_302\"", 8},
        {"openjdk version \"21-ea\"", 21},
        {"JDK 1.8.0_302", 8},
        {"OpenJDK 17.0.2", 17},   // not the word JDK: rule 4
        {"VM version 5.1", 0},    // rule 3 with an old first number
        {"release 1.7.0", 7},
        {"nothing here", 0},
        {"", 0},
    };
    for (const auto& [text, major] : cases) EXPECT_EQ(parse_major_version(text), major) << text;
}

// ConcGCThreads occurs twice: the later 3 replaces the 1, but the key keeps its second place,
// because a repeated key updates the existing entry of the ordered object.
TEST(Flags, ParsedInOrderOfFirstAppearance) {
    // Only words of the -XX: form are kept, so -Xmx2g leaves no entry. An indented line still
    // counts, but a line that starts with other text is dropped whole, with the -XX:+Ignored in
    // it.
    const std::string text =
        "-XX:CICompilerCount=2 -XX:ConcGCThreads=1 -XX:+UseG1GC -XX:-UseCompressedOops -Xmx2g "
        "-XX:MaxHeapSize=4294967296 -XX:ExtraFlag\n"
        "  -XX:ConcGCThreads=3 -XX:Opt=a=b\n"
        "not a flag line -XX:+Ignored\n";
    json dict = parse_flags_dict(text);
    // Values stay strings, whatever they look like. The plus and minus forms become true and
    // false, a bare name such as ExtraFlag counts as true, and Opt=a=b splits at the first equals
    // sign only.
    EXPECT_EQ(dict.dump(),
              R"({"CICompilerCount":"2","ConcGCThreads":"3","UseG1GC":"true","UseCompressedOops":"false",)"
              R"("MaxHeapSize":"4294967296","ExtraFlag":"true","Opt":"a=b"})");
    FlagMap flags = to_flag_map(dict);
    // 4294967296 is 2 to the power 32, one more than 32 unsigned bits can hold, so a reading
    // narrowed to 32 bits would not pass.
    EXPECT_EQ(flag_as_int(flags, "MaxHeapSize"), 4294967296);
    // Text that is no number and a flag that is absent both read as 0, so a caller cannot tell
    // either from a real zero.
    EXPECT_EQ(flag_as_int(flags, "Opt"), 0);
    EXPECT_EQ(flag_as_int(flags, "Missing"), 0);
    EXPECT_TRUE(flag_is_true(flags, "UseG1GC"));
    EXPECT_FALSE(flag_is_true(flags, "UseCompressedOops"));
    EXPECT_FALSE(flag_is_true(flags, "Missing"));
    // Truth depends on the word, not on the flag being present: TRUE in capitals and a bare plus
    // count, while an empty value does not.
    for (const char* v : {"TRUE", "yes", "1", "+"}) EXPECT_TRUE(flag_is_true({{"F", v}}, "F")) << v;
    for (const char* v : {"0", "false", "no", ""}) EXPECT_FALSE(flag_is_true({{"F", v}}, "F")) << v;
}

// One row: flags and major are the input, the other fields are what the three detection functions
// must return for it. An empty young and old mean that the collector has no generation names to
// report.
struct CollectorCase {
    std::string flags;
    int major;
    std::string collector;
    std::optional<std::string> young, old;
    bool supported;
};

// Without a collector flag the version decides: 8 gives Parallel, 11 gives G1 and 0 gives unknown.
// When several flags are on, the order of the checks matters, as the first row expects Serial
// although UseG1GC is set too.
TEST(Collector, Table) {
    const std::vector<CollectorCase> cases = {
        {"-XX:+UseSerialGC -XX:+UseG1GC", 17, "Serial", "DefNew", "Tenured", true},
        {"-XX:+UseParallelGC", 17, "Parallel", "PSYoungGen", "ParOldGen", true},
        {"-XX:+UseParallelOldGC", 8, "Parallel", "PSYoungGen", "ParOldGen", true},
        {"-XX:+UseConcMarkSweepGC", 8, "CMS", "ParNew", "CMS", true},
        {"-XX:+UseConcMarkSweepGC -XX:-UseParNewGC", 8, "CMS", "DefNew", "CMS", true},
        {"-XX:+UseG1GC", 17, "G1", "G1Young", "G1Old", true},
        {"", 11, "G1", "G1Young", "G1Old", true},
        {"", 8, "Parallel", "PSYoungGen", "ParOldGen", true},
        {"", 0, "unknown", std::nullopt, std::nullopt, false},
        {"-XX:+UseEpsilonGC", 17, "Epsilon", std::nullopt, std::nullopt, false},
        {"-XX:+UseShenandoahGC", 17, "Shenandoah", std::nullopt, std::nullopt, false},
        {"-XX:+UseShenandoahGC -XX:+ShenandoahGenerational", 21, "Shenandoah", "ShenandoahYoung", "ShenandoahOld",
         false},
        // ZGC: single-generation up to JDK 22 unless asked, generational by default on 23, only
        // generational from 24 (where VM.flags no longer shows ZGenerational).
        {"-XX:+UseZGC", 17, "ZGC", std::nullopt, std::nullopt, true},
        {"-XX:+UseZGC -XX:+ZGenerational", 21, "GenerationalZGC", "ZYoung", "ZOld", false},
        {"-XX:+UseZGC -XX:-ZGenerational", 21, "ZGC", std::nullopt, std::nullopt, true},
        {"-XX:+UseZGC", 23, "GenerationalZGC", "ZYoung", "ZOld", false},
        {"-XX:+UseZGC -XX:-ZGenerational", 23, "ZGC", std::nullopt, std::nullopt, true},
        {"-XX:+UseZGC", 24, "GenerationalZGC", "ZYoung", "ZOld", false},
        {"-XX:+UseZGC -XX:-ZGenerational", 25, "GenerationalZGC", "ZYoung", "ZOld", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags + " on " + std::to_string(c.major));
        FlagMap flags = parse_flags(c.flags);
        // The detected name, not the expected one, is passed on below, so one wrong detection can
        // show up as several failures in the same row.
        std::string collector = detect_gc_collector(flags, c.major);
        EXPECT_EQ(collector, c.collector);
        // The flags are needed beside the name: CMS pairs with ParNew, but with DefNew once
        // UseParNewGC is switched off, and Shenandoah has generations only with
        // ShenandoahGenerational.
        auto gen = detect_generation_collectors(flags, c.major, collector);
        EXPECT_EQ(gen.young, c.young);
        EXPECT_EQ(gen.old, c.old);
        EXPECT_EQ(is_gc_supported(collector), c.supported);
    }
}

// VM.flags of real JVMs: JDK 25 shows no ZGenerational at all, and its ZGC is generational.
TEST(Collector, RealFlagTexts) {
    struct Case {
        const char* file;
        int major;
        std::string collector;
    };
    const std::vector<Case> cases = {
        {"jdk17_g1.txt", 17, "G1"},
        {"jdk17_zgc.txt", 17, "ZGC"},
        {"jdk25_zgc.txt", 25, "GenerationalZGC"},
        {"jdk25_serial.txt", 25, "Serial"},
    };
    for (const auto& c : cases) {
        std::ifstream in(std::string(VM_FLAGS_FIXTURES) + "/" + c.file);
        // Stops the whole test, because empty text is valid input for parse_flags and would
        // otherwise surface as a puzzling collector mismatch.
        ASSERT_TRUE(in) << c.file;
        std::stringstream ss;
        ss << in.rdbuf();
        FlagMap flags = parse_flags(ss.str());
        EXPECT_EQ(detect_gc_collector(flags, c.major), c.collector) << c.file;
        // 268435456 bytes are 256 MiB. A fixture added to the table must come from a JVM with the
        // same maximum heap.
        EXPECT_EQ(flag_as_int(flags, "MaxHeapSize"), 268435456) << c.file;
    }
}

TEST(Procfs, StartTicksAndBootTime) {
    // A command name with blanks and a parenthesis must not shift the fields.
    const std::string stat =
        "4242 (my java) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 30 0 987654 123456 789";
    // The start time is field 22 of the line, the twentieth counted from the state letter S. The
    // count has to begin after the last closing parenthesis, since the name here contains one
    // itself.
    EXPECT_EQ(parse_stat_start_ticks(stat), 987654);
    // A line that ends too early gives no value, whereas a missing btime line below gives 0;
    // callers have to check the two differently.
    EXPECT_EQ(parse_stat_start_ticks("1 (java) S 1 2 3"), std::nullopt);
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1765800000\nprocesses 9\n"), 1765800000);
    EXPECT_EQ(parse_boot_time("cpu 1\n"), 0);
}

TEST(Channels, BlockFromDetectionAndTool) {
    EXPECT_EQ(build_channels(no_user_arthas(), true, 17).dump(),
              R"({"jcmd_available":true,"arthas_available":true,"arthas_source":"new","arthas_http_port":null,)"
              R"("arthas_telnet_port":null,"arthas_channel":null,"jfr_available":true})");
    // With neither a user's agent nor the attach tool there is no way to get arthas, so its source
    // is null instead of new.
    EXPECT_EQ(build_channels(no_user_arthas(), false, 10).dump(),
              R"({"jcmd_available":false,"arthas_available":false,"arthas_source":null,"arthas_http_port":null,)"
              R"("arthas_telnet_port":null,"arthas_channel":null,"jfr_available":false})");
    // A user's agent that answers is reused even when the attach tool works.
    json alive = {{"available", true}, {"http_port", "8563"}, {"telnet_port", "3658"}, {"channel", "http"},
                  {"agent_path", "/opt/arthas/arthas-agent.jar"}};
    json ch = build_channels(alive, true, 17);
    EXPECT_EQ(ch["arthas_source"], "reuse");
    EXPECT_EQ(ch["arthas_http_port"], "8563");
    EXPECT_EQ(ch["arthas_channel"], "http");
    // Ports found but nothing answered: kept, not reused.
    json dead = {{"available", false}, {"http_port", "8563"}, {"telnet_port", nullptr}, {"channel", nullptr},
                 {"agent_path", "/x/arthas-agent.jar"}};
    ch = build_channels(dead, true, 9);
    EXPECT_EQ(ch["arthas_source"], "new");
    EXPECT_EQ(ch["arthas_http_port"], "8563");
    // The attach tool works here, so the false comes from version 9. The version 10 case above
    // could not show that, as its tool was missing too.
    EXPECT_EQ(ch["jfr_available"], false);
    EXPECT_EQ(user_arthas_detection(1), no_user_arthas());
}

}  // namespace
