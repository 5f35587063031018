// What the command lines of teskel and vorlan share, through the real binaries: a mistyped
// credential option never shows its value, and the -j document and the --html page are written
// only as new files of the tool's own.

#include <chrono>
#include <functional>
#include <map>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/cli_document.h"
#include "testing/support/hostile_files.h"
#include "testing/support/test_support.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// A status of -1 means the program did not exit by itself in time or was ended by a signal, so a
// crash can never pass for one of the expected statuses 0, 1 or 2.
struct RunResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A run with its own log directory; the console gets every log line.
RunResult run(const std::string& binary, const std::vector<std::string>& args, const std::string& log_dir,
              const std::map<std::string, std::string>& more_env = {}) {
    // The binary's own path goes first because argv[0] names the program; its arguments follow in
    // the given order.
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options o;
    // Error messages arrive on stderr, and a secret could leak there too, so the checks on output
    // need both streams.
    o.capture_stderr = true;
    // All levels are at DEBUG so that the search for a leaked secret covers the most talkative
    // logging, on the console as well as in the file.
    o.env = {{"TARVIK_VORLAN_LOG_DIR", log_dir}, {"TARVIK_VORLAN_LOG_LEVEL", "DEBUG"},
             {"TARVIK_VORLAN_LOG_CONSOLE_LEVEL", "DEBUG"}, {"TARVIK_VORLAN_LOG_FILE_LEVEL", "DEBUG"}};
    // A map insert keeps keys that are already present, so more_env can add variables but cannot
    // change the four log settings above.
    o.env.insert(more_env.begin(), more_env.end());
    auto child = ChildProcess::spawn(argv, o);
    RunResult r;
    // The output is drained before the wait: a child whose pipe is full blocks in write and would
    // never end if nobody read it.
    r.output = child.read_all(30s);
    auto status = child.wait(10s);
    EXPECT_TRUE(status) << binary << " did not end";
    // WEXITSTATUS has a meaning only for a normal exit, so a timeout or a signal maps to -1.
    r.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return r;
}

}  // namespace

TEST(BothTools, AMistypedCredentialOptionNeverShowsItsValue) {
    // Each variant used below contains this text: S + "2" is S3cr3tVALUE2 and "-" + S is
    // -S3cr3tVALUE, so one search for S finds a leak of any of them.
    const std::string S = "S3cr3tVALUE";
    struct Tool {
        const char* binary;
        std::vector<std::string> base;  // a line that would otherwise be accepted
        const char* flag;               // an option that takes no value
    };
    TempDir dir;
    const Tool tools[] = {{TESKEL_BIN, {"-j", dir / "out.json"}, "--keep-artifacts"}, {VORLAN_BIN, {"-p", "1"}, "-g"}};
    // The arguments come from a function of the flag so that one table serves both tools, whose
    // options without a value have different names. An empty shown matches any output, so such a
    // case checks only the status, the error marker and the absence of the secret.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(const std::string& flag)> args;
        const char* shown;  // what of the line the message still names
    };
    const Case cases[] = {
        {"unknown option and its value", [&](auto&) { return std::vector<std::string>{"--acces-key-secret", S}; },
         "--acces-key-secret"},
        {"unknown option=value", [&](auto&) { return std::vector<std::string>{"--acces-key-secret=" + S}; },
         "--acces-key-secret="},
        {"value after an option that takes none", [&](auto& f) { return std::vector<std::string>{f, S}; }, ""},
        {"option that takes none given =value", [&](auto& f) { return std::vector<std::string>{f + "=" + S}; }, ""},
        {"value after --", [&](auto&) { return std::vector<std::string>{"--", S}; }, ""},
        {"mistyped id before a correct secret",
         [&](auto&) { return std::vector<std::string>{"--acces-key-id", S, "--access-key-secret", S + "2"}; },
         "--acces-key-id"},
        {"secret that looks like an option, then a stray word",
         [&](auto&) { return std::vector<std::string>{"--security-token", "-" + S, "stray"}; }, ""},
    };
    for (const auto& tool : tools) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tool.binary) + ": " + c.name);
            TempDir logs;
            // The base line is copied for each case, so the mistake added next is the only reason
            // for the tool to reject the line.
            auto args = tool.base;
            for (auto& a : c.args(tool.flag)) args.push_back(a);
            RunResult r = run(tool.binary, args, logs.path());
            // Status 2 is that of a rejected command line; 1 or 0 would mean that the tool had
            // accepted the line and started its work.
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_TRUE(contains(r.output, ": error: ")) << r.output;
            EXPECT_TRUE(contains(r.output, c.shown)) << r.output;
            EXPECT_FALSE(contains(r.output, S)) << r.output;
            // Both binaries log to a file of this name, and the file is searched separately
            // because a leak there need not show on the console.
            EXPECT_FALSE(contains(testsupport::read_file(logs / "vorlan.log"), S));
        }
    }
    // Only teskel's base line names this file. It must still be absent after all the cases, as a
    // rejected line may not leave a document.
    EXPECT_FALSE(fs::exists(dir / "out.json"));
}

// teskel's error result goes to the -j path the way vorlan's report does: what another user
// left there is refused without blocking, and the tool's own earlier file is replaced.
TEST(TeskelDocumentFile, WrittenOnlyAsANewFileOfItsOwn) {
    // Only root may change a file's owner to someone else, so without it the hostile files cannot
    // be set up at all.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    for (const auto& c : testsupport::hostile_files()) {
        SCOPED_TRACE(c.name);
        TempDir dir, logs;
        const std::string victim = dir / "victim";
        testsupport::write_file(victim, "victim\n");
        const std::string at = dir / "result.json";
        // The victim exists before the planting, which gets its path too, so that what is planted
        // can refer to it.
        c.plant(at, victim);
        // The snapshot is taken after the planting and covers the whole directory, so the
        // comparison below notices a changed victim, a replaced plant and a temporary file left
        // behind.
        const auto before = testsupport::tree_snapshot(dir.path());
        // Pid 0 is never a process that can be found, so the run goes straight to its error result
        // and needs no JVM.
        RunResult r = run(TESKEL_BIN, {"-p", "0", "-j", at}, logs.path());
        // The same command ends with 0 further down, where the path is free to use; the 1 here
        // comes from the refused write alone.
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(contains(r.output, "Failed to write error JSON file: refusing to write '" + at + "'")) << r.output;
        EXPECT_EQ(testsupport::tree_snapshot(dir.path()), before);
    }
    TempDir dir, logs;
    const std::string at = dir / "result.json";
    testsupport::write_file(at, "an earlier run's\n");
    RunResult r = run(TESKEL_BIN, {"-p", "0", "-j", at}, logs.path());
    EXPECT_EQ(r.status, 0) << r.output;
    // The text is compared byte for byte: indent of two, keys in this order, and no newline after
    // the last brace.
    EXPECT_EQ(testsupport::read_file(at),
              "{\n  \"version\": \"1.2\",\n  \"pid\": 0,\n  \"errors\": [\n    {\n      \"stage\": \"process_not_found\",\n"
              "      \"message\": \"Process not found: pid 0 does not exist or has exited\"\n    }\n  ]\n}");
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly read
    // and write for the owner and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // One entry means that the result stands alone in the directory, with no temporary file beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The --html page of each program that writes one, over one live JVM: what another user left at
// the path is refused the same way, after the run, and the tool's own earlier page is replaced.
TEST(HtmlReportFile, WrittenOnlyAsANewFileOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    if (!fs::exists(std::string(QUENLO_BINARY_DIR) + "/testing/arthas_agent/arthas-agent.jar"))
        GTEST_SKIP() << "stand-in agent not built";
    TempDir work;
    // The ports are picked at run time so that the agent does not collide with another one on the
    // same machine.
    testsupport::make_tools_dir(work.path(), /*agent=*/true,
                                "arthas.httpPort=" + std::to_string(testsupport::free_port()) +
                                    "\narthas.telnetPort=" + std::to_string(testsupport::free_port()) +
                                    "\narthas.ip=127.0.0.1\n");
    const std::string gc_log = work / "gc.log";
    // One JVM serves every run below. The exit limit makes it end by itself should the test be
    // killed before its cleanup.
    auto jvm = testsupport::start_sample_jvm(
        {"-XX:+UseSerialGC", "-Xmx128m", "-Xlog:gc*:file=" + gc_log, "-Duser.home=" + work.path()},
        {"--exit-after", "120"});
    const std::string pid = std::to_string(jvm.pid());
    // This directory lies outside the TempDir and is named after the JVM's pid, so it needs a
    // removal of its own.
    testsupport::RemovedAtEnd events_dir("/tmp/quenlo/teskel/" + pid);
    const std::map<std::string, std::string> env = {{"TARVIK_WORK_PATH", work.path()}};

    // The refusal differs by program: two name the HTML file as what failed, while teskel-gclog
    // puts just its own name before the writer's text.
    struct Program {
        const char* name;
        std::function<std::vector<std::string>(const std::string& html)> args;
        const char* refusal;  // what precedes the writer's own text
    };
    // The lambdas capture by reference, so pid, work and gc_log must outlive this table.
    const Program programs[] = {
        {VORLAN_BIN,
         [&](auto& html) { return std::vector<std::string>{"-p", pid, "-g", "-j", work / "m.json", "--html", html}; },
         "Failed to write HTML file: "},
        {TESKEL_BIN,
         [&](auto& html) {
             return std::vector<std::string>{"-p", pid, "--mode", "gclog_only", "-j", work / "t.json", "--html", html};
         },
         "Failed to write HTML file: "},
        {TESKEL_GCLOG_BIN, [&](auto& html) { return std::vector<std::string>{gc_log, "--html", html}; },
         "teskel-gclog: "},
    };
    for (const auto& p : programs) {
        for (const auto& c : testsupport::hostile_files()) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.name);
            // Each case gets a fresh directory; a plant left from the case before would spoil both
            // the planting and the snapshot.
            TempDir dir, logs;
            const std::string victim = dir / "victim";
            testsupport::write_file(victim, "victim\n");
            const std::string at = dir / "report.html";
            c.plant(at, victim);
            const auto before = testsupport::tree_snapshot(dir.path());
            RunResult r = run(p.name, p.args(at), logs.path(), env);
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_TRUE(contains(r.output, std::string(p.refusal) + "refusing to write '" + at + "'")) << r.output;
            EXPECT_EQ(testsupport::tree_snapshot(dir.path()), before);
        }
        SCOPED_TRACE(p.name);
        TempDir dir, logs;
        const std::string at = dir / "report.html";
        testsupport::write_file(at, "an earlier run's\n");
        RunResult r = run(p.name, p.args(at), logs.path(), env);
        EXPECT_EQ(r.status, 0) << r.output;
        // The body depends on the live JVM, so only the document type is checked, which is enough
        // to tell the new page from the old text.
        EXPECT_TRUE(contains(testsupport::read_file(at), "<!DOCTYPE html>"));
        struct stat st {};
        ASSERT_EQ(::stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// The two layouts; text that is not UTF-8 is written with replacement characters in both, where
// vorlan's report used to fail on it.
TEST(JsonDocument, LayoutsOfBothTools) {
    TempDir dir;
    // The byte 0xFF never occurs in valid UTF-8. The writer must turn it into U+FFFD, because the
    // library's default dump throws on such text.
    nlohmann::ordered_json doc = {{"pod", "订单"}, {"name", std::string("a\xff")}};
    common::write_json_document(dir / "vorlan.json", doc, {.indent = 4, .escape_non_ascii = true, .make_directory = false});
    EXPECT_EQ(testsupport::read_file(dir / "vorlan.json"),
              "{\n    \"pod\": \"\\u8ba2\\u5355\",\n    \"name\": \"a\\ufffd\"\n}");
    // The directories a and b do not exist yet; make_directory is what lets this write succeed.
    common::write_json_document(dir / "a/b/teskel.json", doc,
                                {.indent = 2, .escape_non_ascii = false, .make_directory = true});
    // Without escaping, the replacement character appears as its three UTF-8 bytes, EF BF BD.
    EXPECT_EQ(testsupport::read_file(dir / "a/b/teskel.json"), "{\n  \"pod\": \"订单\",\n  \"name\": \"a\xef\xbf\xbd\"\n}");
    // With make_directory off, a missing parent must be reported by an exception and not be
    // created silently.
    EXPECT_THROW(common::write_json_document(dir / "missing/vorlan.json", doc,
                                             {.indent = 4, .escape_non_ascii = true, .make_directory = false}),
                 std::exception);
}
