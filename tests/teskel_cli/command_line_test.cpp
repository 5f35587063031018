// The command line of teskel: options, defaults, environment fallbacks and rejected lines.

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "teskel/command_line.h"

using teskel::Options;
using teskel::parse_command_line;
using teskel::UsageExit;

namespace {

// A rejected line leaves here as an exception and fails the calling test. The streams are local,
// so a test that wants to see the messages must call parse_command_line itself.
Options parse(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    return parse_command_line(args, out, err);
}

// Clears the object storage variables for the test and restores nothing: no test sets them globally.
void clear_storage_env() {
    // Each of these fills in for a storage option that is missing, so a value from the caller's
    // shell would change the defaults under test. Removing a variable that is not set does no
    // harm.
    for (const char* v : {"TARVIK_TESKEL_ACCESS_KEY_ID", "TARVIK_TESKEL_ACCESS_KEY_SECRET", "TARVIK_TESKEL_SECURITY_TOKEN",
                          "TARVIK_TESKEL_REGION", "TARVIK_TESKEL_ENDPOINT", "TARVIK_TESKEL_BUCKET",
                          "TARVIK_TESKEL_TASK_ID"})
        ::unsetenv(v);
}

}  // namespace

TEST(TeskelCommandLine, DefaultsAndEveryOption) {
    clear_storage_env();
    // The output path is the one required option, so this is the shortest line that is accepted
    // and shows every default.
    Options d = parse({"-j", "out.json"});
    EXPECT_EQ(d.json, "out.json");
    // Pid and pod are optionals: not given is a state of its own, distinct from zero or an empty
    // string.
    EXPECT_FALSE(d.pid);
    EXPECT_FALSE(d.pod);
    EXPECT_EQ(d.mode, "collect");
    // Both the duration and the log window count minutes, so 1440 is 24 hours.
    EXPECT_EQ(d.duration, 5);
    EXPECT_EQ(d.gc_log_window, 1440);
    EXPECT_EQ(d.store_path, "/tmp/quenlo/teskel");
    EXPECT_FALSE(d.enable_allocation_profile || d.enable_thread_dump || d.keep_artifacts);
    EXPECT_TRUE(d.access_key_id.empty() && d.access_key_secret.empty() && d.security_token.empty());
    // The joined text is empty only if all four parts are.
    EXPECT_EQ(d.region + d.endpoint + d.bucket + d.task_id, "");

    // Zero is the lowest value accepted for the duration and the log window; the negative ones are
    // rejected in a later test.
    Options o = parse({"--json", "/r/x.json", "-p", "010", "--mode", "gclog_only", "--duration", "0",
                       "--gc-log-window", "0", "--enable-allocation-profile", "--enable-thread-dump", "--store-path",
                       "/s", "--access-key-id", "AK", "--access-key-secret", "SK", "--security-token", "TOK",
                       "--region", "r", "--endpoint", "e", "--bucket", "b", "--task-id", "t", "--keep-artifacts"});
    EXPECT_EQ(o.pid, 10);  // decimal, not octal
    EXPECT_EQ(o.mode, "gclog_only");
    EXPECT_EQ(o.duration, 0);
    EXPECT_EQ(o.gc_log_window, 0);
    EXPECT_TRUE(o.enable_allocation_profile && o.enable_thread_dump && o.keep_artifacts);
    EXPECT_EQ(o.store_path, "/s");
    // The three values differ, so two options stored in each other's place would change the joined
    // text. The next check works the same way.
    EXPECT_EQ(o.access_key_id.reveal() + o.access_key_secret.reveal() + o.security_token.reveal(), "AKSKTOK");
    EXPECT_EQ(o.region + o.endpoint + o.bucket + o.task_id, "rebt");

    // An empty optional does not equal "", so this passes only if the parser records that the
    // option was given.
    EXPECT_EQ(parse({"-j", "x", "--pod", ""}).pod, "");  // given though empty
    // Zero minutes does not mean an empty window: it gives 300 seconds, the same as the default of
    // 5 minutes. Other values are multiplied by 60, as 1 gives 60.
    EXPECT_EQ(teskel::window_seconds_for(0), 300);
    EXPECT_EQ(teskel::window_seconds_for(1), 60);
}

TEST(TeskelCommandLine, StorageSettingsFallBackToTheEnvironment) {
    // The environment belongs to the whole process, so the test starts from a known state and
    // clears it again at the end for the tests that follow.
    clear_storage_env();
    ::setenv("TARVIK_TESKEL_ACCESS_KEY_ID", "env-ak", 1);
    ::setenv("TARVIK_TESKEL_ACCESS_KEY_SECRET", "env-sk", 1);
    ::setenv("TARVIK_TESKEL_SECURITY_TOKEN", "env-tok", 1);
    ::setenv("TARVIK_TESKEL_REGION", "env-r", 1);
    ::setenv("TARVIK_TESKEL_ENDPOINT", "env-e", 1);
    ::setenv("TARVIK_TESKEL_BUCKET", "env-b", 1);
    ::setenv("TARVIK_TESKEL_TASK_ID", "env-t", 1);
    // An option given as an empty string falls back too; a non-empty one wins.
    Options o = parse({"-j", "x", "--access-key-id", "", "--bucket", "opt-b"});
    // The option was present but empty, which counts as not given here, unlike --pod, where an
    // empty value is kept.
    EXPECT_EQ(o.access_key_id.reveal(), "env-ak");
    EXPECT_EQ(o.access_key_secret.reveal(), "env-sk");
    EXPECT_EQ(o.security_token.reveal(), "env-tok");
    EXPECT_EQ(o.region, "env-r");
    EXPECT_EQ(o.endpoint, "env-e");
    // This option and its variable are both set; the command line takes precedence.
    EXPECT_EQ(o.bucket, "opt-b");
    EXPECT_EQ(o.task_id, "env-t");
    // A credential never formats as its value.
    EXPECT_EQ(fmt::format("{}", o.access_key_secret), "******");
    clear_storage_env();
}

TEST(TeskelCommandLine, RejectedLinesAndHelpEndWithStatusTwo) {
    const std::vector<std::vector<std::string>> rejected = {
        {},                                            // -j is required
        {"-p", "1"},                                   // still no -j
        {"-j", "x", "-p", "1", "--pod", "web"},        // --pid and --pod exclude each other
        {"-j", "x", "--mode", "fast"},
        {"-j", "x", "--duration", "-1"},
        {"-j", "x", "--gc-log-window", "-5"},
        {"-j", "x", "--duration", "abc"},
        {"-j", "x", "-p", "12x"},
        {"-j", "x", "--duration", "99999999"},         // beyond what a window in seconds can hold
        {"-j", "x", "--no-such-option"},
    };
    for (const auto& args : rejected) {
        // Fresh streams for each line keep an error text of one case from satisfying the check of
        // the next.
        std::ostringstream out, err;
        try {
            parse_command_line(args, out, err);
            // Reaching this point means that the parser returned normally, which is the failure
            // being looked for.
            ADD_FAILURE() << "accepted " << testing::PrintToString(args);
        } catch (const UsageExit& e) {
            EXPECT_EQ(e.status(), 2) << testing::PrintToString(args);
            // Help ends with status 2 as well, so parse_failed is what tells a mistake from a
            // request for help.
            EXPECT_TRUE(e.parse_failed());
            EXPECT_NE(err.str().find("error"), std::string::npos) << err.str();
            // Errors belong on the error stream; standard output must stay clear for programs that
            // read it.
            EXPECT_EQ(out.str(), "");
        }
    }
    // These live outside the try block because the help text is read after the exception has been
    // caught.
    std::ostringstream out, err;
    try {
        parse_command_line({"-h"}, out, err);
        ADD_FAILURE() << "help did not end the run";
    } catch (const UsageExit& e) {
        EXPECT_EQ(e.status(), 2);
        EXPECT_FALSE(e.parse_failed());
    }
    // The help goes to standard output. Fragments are checked and not the whole text, so that a
    // change of layout does not break the test.
    for (const char* text : {"Java GC Diagnostic Data Collection", "Output result to a JSON file",
                             "Diagnosis mode: collect (default) or gclog_only",
                             "Collection duration in minutes (default: 5, ignored in gclog_only mode)",
                             "GC log tail window in minutes (default: 1440 = 24h)",
                             "Enable Thread.print sampling (triggers JVM safepoint)",
                             "Production must not enable."})
        EXPECT_NE(out.str().find(text), std::string::npos) << text << "\n" << out.str();
}
