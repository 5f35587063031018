/*
 * Checks how GC logging flags on a JVM command line are parsed, judged and turned into a log path.
 * Command lines go through parse_xlog_expressions, whose fields are compared directly, then
 * through validate_params together with a version, flags and a known path, and last through
 * detect_log_path. That last step runs against the test's own process, since relative paths depend
 * on the target's working directory. Messages and JSON are compared as exact text, so a changed
 * wording or key order fails here.
 */
#include "teskel/gc_log/xlog_params.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/support/test_support.h"

using namespace gc_log;
using Strings = std::vector<std::string>;

TEST(XlogExpressions, FullExpressionIsSplitIntoItsSegments) {
    auto xs = parse_xlog_expressions(
        "java -Xmx1g -Xlog:gc*:file=/logs/gc-%p.log:time,uptime,level,tags:filecount=5,filesize=10M -jar app.jar");
    ASSERT_EQ(xs.size(), 1u);
    const auto& x = xs[0];
    EXPECT_EQ(x.selectors, Strings{"gc*"});
    EXPECT_TRUE(x.has_gc);
    EXPECT_EQ(x.max_gc_level, "info");
    EXPECT_EQ(x.output, "file=/logs/gc-%p.log");
    EXPECT_EQ(x.file_path, "/logs/gc-%p.log");
    EXPECT_EQ(x.decorators, (Strings{"time", "uptime", "level", "tags"}));
    EXPECT_EQ(x.options, "filecount=5,filesize=10M");
    EXPECT_EQ(x.to_json().dump(),
              R"({"selectors":["gc*"],"selector_levels":{"gc*":"info"},"max_gc_level":"info","has_gc":true,)"
              R"("output":"file=/logs/gc-%p.log","file_path":"/logs/gc-%p.log","decorators":["time","uptime","level","tags"],)"
              R"("options":"filecount=5,filesize=10M"})");
}

TEST(XlogExpressions, SelectorsLevelsAndDecorators) {
    // Four comma-separated items give three selectors, because the empty one is dropped. safepoint
    // gets no entry in selector_levels, whereas gc* without a level was entered as info in the
    // test above.
    auto x = parse_xlog_expressions("-Xlog:gc+heap=debug,gc=info,,safepoint:file=x")[0];
    EXPECT_EQ(x.selectors, (Strings{"gc+heap=debug", "gc=info", "safepoint"}));
    ASSERT_EQ(x.selector_levels.size(), 2u);
    EXPECT_EQ(x.selector_levels[0], (std::pair<std::string, std::string>{"gc+heap", "debug"}));
    EXPECT_EQ(x.max_gc_level, "debug");
    EXPECT_FALSE(x.decorators.has_value());

    // a repeated tag keeps its place and takes the later level
    x = parse_xlog_expressions("-Xlog:gc=info,gc+age=trace,gc=warning")[0];
    // Three selectors, two tags: gc goes from info to warning but stays first, and the maximum is
    // trace, from gc+age.
    ASSERT_EQ(x.selector_levels.size(), 2u);
    EXPECT_EQ(x.selector_levels[0], (std::pair<std::string, std::string>{"gc", "warning"}));
    EXPECT_EQ(x.max_gc_level, "trace");

    // what counts as a gc selector
    for (auto [sel, gc] : std::vector<std::pair<std::string, bool>>{
             {"gc", true}, {"gc*", true}, {"gc=debug", true}, {"gc+heap=trace", true}, {"gc*=info", true},
             {"gcx", false}, {"safepoint", false}})
        EXPECT_EQ(parse_xlog_expressions("-Xlog:" + sel)[0].has_gc, gc) << sel;

    // NoNe, whatever its case, gives an empty list, while an empty segment gives no value at all.
    // The difference matters to validate_params: in the table below, none is reported as missing
    // decorators and the empty segment is accepted.
    EXPECT_EQ(parse_xlog_expressions("-Xlog:gc:file=gc.log:NoNe")[0].decorators, Strings{});
    EXPECT_FALSE(parse_xlog_expressions("-Xlog:gc:file=gc.log:")[0].decorators.has_value());
    // The empty segment between the two colons holds the place of the decorators; what follows is
    // taken whole as options, colon included.
    EXPECT_EQ(parse_xlog_expressions("-Xlog:gc:stdout::a:b")[0].options, "a:b");
    EXPECT_FALSE(parse_xlog_expressions("-Xlog:gc:stdout")[0].file_path.has_value());
    EXPECT_TRUE(parse_xlog_expressions("").empty());
    // Expressions without a gc selector are returned too, disable among them, so a caller has to
    // look at has_gc.
    EXPECT_EQ(parse_xlog_expressions("-Xlog:safepoint -Xlog:gc -Xlog:disable").size(), 3u);
}

// One row: the members up to path are the input, the rest the expected result. path is handed over
// as the already detected log, so it need not match the file= in cmdline.
struct ValidationCase {
    const char* name;
    int version;
    std::string cmdline;
    std::map<std::string, std::string> flags;
    std::optional<std::string> path;
    bool valid;
    Strings missing;
    Strings warnings;
};

TEST(ValidateParams, Table) {
    const std::optional<std::string> some = std::string("/logs/gc.log");
    // In each row valid goes with an empty missing list; warnings alone, as in "stdout only",
    // leave it true. Decorators are checked where a list is given, one expression at a time, so
    // two lists without tags yield the message twice. For JDK 8 the flags decide: PrintGC set to
    // "0" counts as off, PrintGCTimeStamps set to "+" as on.
    const std::vector<ValidationCase> cases = {
        {"complete", 17, "-Xlog:gc*:file=/logs/gc-%p.log:time,uptime,level,tags:filecount=5", {}, some, true, {}, {}},
        {"stdout only", 17, "-Xlog:gc", {}, std::nullopt, true, {},
         {"GC log may be going to stdout (no file= in -Xlog)", "GC log params look correct but no log file found"}},
        {"level too low", 11, "-Xlog:gc=warning:file=gc.log", {}, some, false,
         {"GC log level too low (need info+, got: warning)"}, {}},
        {"level in capitals", 11, "-Xlog:gc=INFO:file=gc.log", {}, some, false,
         {"GC log level too low (need info+, got: INFO)"}, {}},
        {"no decorators", 17, "-Xlog:gc:file=gc.log:none", {}, some, false, {"missing -Xlog decorators: level,tags"},
         {"no time/uptime decorator in -Xlog, timestamp will be lost"}},
        {"abbreviated decorators", 17, "-Xlog:gc:file=gc.log:t,l,tg", {}, some, false,
         {"missing -Xlog decorators: level,tags"}, {"no time/uptime decorator in -Xlog, timestamp will be lost"}},
        {"empty decorator segment", 17, "-Xlog:gc:file=gc.log:", {}, some, true, {}, {}},
        {"checked per expression", 17, "-Xlog:gc:stdout:uptime,level -Xlog:gc*:file=g.log:uptime,level", {}, some,
         false, {"missing -Xlog decorators: tags", "missing -Xlog decorators: tags"}, {}},
        {"no gc selector", 17, "-Xlog:safepoint:file=s.log", {}, std::nullopt, false, {"-Xlog:gc* or -Xlog:gc"}, {}},
        {"jdk8 complete", 8, "-Xloggc:/logs/gc.log",
         {{"PrintGCDetails", "true"}, {"PrintGCDateStamps", "true"}}, some, true, {}, {}},
        {"jdk8 no stamps", 8, "java -jar app.jar", {{"PrintGCDetails", "true"}}, std::nullopt, false,
         {"PrintGCDateStamps or PrintGCTimeStamps"}, {"GC log not redirected to file (-Xloggc not set)"}},
        {"jdk8 nothing", 8, "-Xloggc:gc.log", {{"PrintGC", "0"}, {"PrintGCTimeStamps", "+"}}, some, false,
         {"PrintGCDetails or PrintGC"}, {}},
        {"unknown version", 0, "-Xlog:gc", {}, some, true, {}, {"Unknown JDK version, cannot validate GC log params"}},
    };
    for (const auto& c : cases) {
        JvmInfo info;
        info.version_major = c.version;
        info.cmdline = c.cmdline;
        info.flags_dict = c.flags;
        info.gc_log_path = c.path;
        auto r = validate_params(info);
        EXPECT_EQ(r.valid, c.valid) << c.name;
        EXPECT_EQ(r.missing_params, c.missing) << c.name;
        EXPECT_EQ(r.warnings, c.warnings) << c.name;
    }
    // A default JvmInfo has neither a known version nor a log path, hence two warnings where the
    // "unknown version" row, with its path set, has one.
    EXPECT_EQ(validate_params(JvmInfo{}).to_json().dump(),
              R"({"valid":true,"missing_params":[],"warnings":["Unknown JDK version, cannot validate GC log params",)"
              R"("GC log params look correct but no log file found"]})");
}

TEST(CanDynamicEnable, NeedsJdk9AndAttach) {
    EXPECT_FALSE(can_dynamic_enable(8, true));
    EXPECT_FALSE(can_dynamic_enable(11, false));
    EXPECT_TRUE(can_dynamic_enable(17, true));
    EXPECT_TRUE(can_dynamic_enable(9, true));
}

// The test process itself is the target: its root is the host root, its working directory is ours.
TEST(DetectLogPath, ResolvesAgainstTheTargetRootAndWorkingDirectory) {
    testsupport::TempDir dir("gclog-path");
    testsupport::write_file(dir / "gc.log", "x");
    const int pid = static_cast<int>(::getpid());
    const std::string p = std::to_string(pid);

    // %p becomes the given pid, here 42, while %t in the next call is left as it stands.
    EXPECT_EQ(detect_log_path(42, "-Xlog:gc*:file=/logs/gc-%p.log:time"), "/logs/gc-42.log");
    EXPECT_EQ(detect_log_path(pid, "-Xloggc:/logs/gc-%t.log"), "/logs/gc-%t.log");
    EXPECT_EQ(detect_log_path(pid, ""), std::nullopt);
    EXPECT_EQ(detect_log_path(pid, "-Xlog:gc -Xlog:safepoint:file=s.log"), std::nullopt);
    // the first gc expression with a file wins; a non-gc file falls through to -Xloggc
    EXPECT_EQ(detect_log_path(pid, "-Xlog:gc:stdout -Xlog:gc*:file=/b.log -Xlog:gc:file=/c.log"), "/b.log");
    EXPECT_EQ(detect_log_path(pid, "-Xlog:safepoint:file=/s.log -Xloggc:/old/gc.log"), "/old/gc.log");

    // a relative path is tried in the working directory of the target
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The directory change affects the whole process, so both results are stored and the old
    // directory restored before they are compared. A failed comparison then cannot leave later
    // tests in the wrong place.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    auto in_cwd = detect_log_path(pid, "-Xloggc:gc.log");
    auto missing = detect_log_path(pid, "-Xloggc:other-%p.log");
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(in_cwd, dir.path() + "/gc.log");
    EXPECT_EQ(missing, "other-" + p + ".log");
}
