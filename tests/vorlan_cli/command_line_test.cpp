// The vorlan command line: values, defaults, environment fallbacks, help and malformed lines.

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "vorlan/background.h"
#include "vorlan/command_line.h"
#include "vorlan/run_exit.h"

using namespace vorlan;

namespace {

// The variables that parsing falls back to. One left out here could leak from the developer's
// shell or an earlier test into the defaults.
const char* const STORAGE_ENV[] = {"TARVIK_VORLAN_ACCESS_KEY_ID", "TARVIK_VORLAN_ACCESS_KEY_SECRET",
                                   "TARVIK_VORLAN_SECURITY_TOKEN", "TARVIK_VORLAN_REGION",
                                   "TARVIK_VORLAN_ENDPOINT",       "TARVIK_VORLAN_BUCKET",
                                   "TARVIK_VORLAN_TASK_ID"};

// Clears the storage variables around each test and keeps the two streams that parsing writes to,
// so a test can look at the help or error text after an exception.
class CommandLine : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : STORAGE_ENV) ::unsetenv(name);
    }
    // Needed for tests that set variables, since the environment outlives the fixture and would
    // reach the tests after them.
    void TearDown() override { SetUp(); }

    Options parse(const std::vector<std::string>& args) { return parse_command_line(args, out, err); }

    std::ostringstream out, err;
};

}  // namespace

TEST_F(CommandLine, Defaults) {
    Options o = parse({});
    // The pid is optional rather than 0 by default, so that "not given" differs from "-p 0".
    EXPECT_FALSE(o.pid);
    EXPECT_FALSE(o.pod);
    EXPECT_FALSE(o.json);
    EXPECT_FALSE(o.graph || o.env || o.native || o.cpu || o.lock || o.memory || o.background_process ||
                 o.sarnet || o.graph_after_profiling || o.malloc_trim);
    EXPECT_EQ(o.store_path, "/tmp/quenlo/java-profiler");
    EXPECT_EQ(o.duration, 300);
    EXPECT_EQ(o.jfr_upload_mode, "off");
    EXPECT_EQ(o.jfr_store_path, "");
    EXPECT_TRUE(o.access_key_id.empty() && o.access_key_secret.empty() && o.security_token.empty());
    // These four stay without a value when neither the option nor the variable is there, whereas
    // the credentials above are empty strings.
    EXPECT_FALSE(o.region || o.endpoint || o.bucket || o.task_id);
}

TEST_F(CommandLine, EveryOptionIsRead) {
    Options o = parse({"-j", "out.json", "-p", "42", "--pod", "web-1", "-g", "-e", "-n", "-c", "-l", "-m",
                       "--store-path", "/data/prof", "--duration", "120", "--background-process",
                       "--jfr-store-path", "/jfr", "--jfr-upload-mode", "oss", "--access-key-id", "AKID",
                       "--access-key-secret", "SECRET", "--security-token", "TOKEN", "--region", "r1",
                       "--endpoint", "e1", "--bucket", "b1", "--task-id", "t1", "--sarnet",
                       "--graph-after-profiling", "--malloc-trim", "--html", "out.html"});
    EXPECT_EQ(o.json, "out.json");
    EXPECT_EQ(o.html, "out.html");
    EXPECT_EQ(o.pid, 42);
    EXPECT_EQ(o.pod, "web-1");
    EXPECT_TRUE(o.graph && o.env && o.native && o.cpu && o.lock && o.memory && o.background_process &&
                o.sarnet && o.graph_after_profiling && o.malloc_trim);
    EXPECT_EQ(o.store_path, "/data/prof");
    EXPECT_EQ(o.duration, 120);
    EXPECT_EQ(o.jfr_store_path, "/jfr");
    // The field keeps what was typed even though --sarnet is also given; upload_mode() settles the
    // conflict when it is asked.
    EXPECT_EQ(o.jfr_upload_mode, "oss");
    EXPECT_EQ(o.access_key_id.reveal(), "AKID");
    EXPECT_EQ(o.access_key_secret.reveal(), "SECRET");
    EXPECT_EQ(o.security_token.reveal(), "TOKEN");
    EXPECT_EQ(o.region, "r1");
    EXPECT_EQ(o.endpoint, "e1");
    EXPECT_EQ(o.bucket, "b1");
    EXPECT_EQ(o.task_id, "t1");
    // --sarnet wins over the upload mode option.
    EXPECT_EQ(o.upload_mode(), "sarnet");
}

// A value may follow its option, be attached as in -p7, or come after "=". The last of repeated
// options wins, and "-5" after --duration is taken as its value, not as an option. The parser
// itself does not reject a negative duration.
TEST_F(CommandLine, NumbersAndRepeatedOptions) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> pid;
        int duration;
    };
    const Case cases[] = {
        {{"--pid=7"}, 7, 300},
        {{"-p7"}, 7, 300},
        {{"-p", "010"}, 10, 300},  // decimal, never octal
        {{"-p", "0"}, 0, 300},     // given, even when 0
        {{"-p", "1", "-p", "2"}, 2, 300},
        {{"--duration", "-5"}, std::nullopt, -5},
        {{"--duration", "+61"}, std::nullopt, 61},
    };
    for (const auto& c : cases) {
        Options o = parse(c.args);
        EXPECT_EQ(o.pid, c.pid) << testing::PrintToString(c.args);
        EXPECT_EQ(o.duration, c.duration) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(parse({"--pod", ""}).pod, "");  // an empty pod name is still "given"
}

TEST_F(CommandLine, StorageSettingsFallBackToTheEnvironmentEachOnItsOwn) {
    ::setenv("TARVIK_VORLAN_ACCESS_KEY_ID", "env-id", 1);
    ::setenv("TARVIK_VORLAN_ACCESS_KEY_SECRET", "env-secret", 1);
    ::setenv("TARVIK_VORLAN_SECURITY_TOKEN", "env-token", 1);
    ::setenv("TARVIK_VORLAN_REGION", "env-region", 1);
    ::setenv("TARVIK_VORLAN_ENDPOINT", "", 1);
    ::setenv("TARVIK_VORLAN_TASK_ID", "env-task", 1);
    // Each setting is settled separately, in the order option, variable, nothing. An empty string
    // counts as not given at either stage, so one line can mix a typed id with a secret from the
    // environment.
    Options o = parse({"--access-key-id", "cli-id", "--security-token", "", "--bucket", "cli-bucket"});
    EXPECT_EQ(o.access_key_id.reveal(), "cli-id");         // the option wins
    EXPECT_EQ(o.access_key_secret.reveal(), "env-secret");  // absent option
    EXPECT_EQ(o.security_token.reveal(), "env-token");      // empty option
    EXPECT_EQ(o.region, "env-region");
    EXPECT_FALSE(o.endpoint);  // empty everywhere
    EXPECT_EQ(o.bucket, "cli-bucket");
    EXPECT_EQ(o.task_id, "env-task");
}

TEST_F(CommandLine, CredentialsNeverFormatInClear) {
    Options o = parse({"--access-key-id", "AKIDVALUE", "--access-key-secret", "SECRETVALUE"});
    // The mask is six stars whatever the length, here 9 and 11 characters, so it does not reveal
    // it. An empty credential prints as nothing, which shows that none was set.
    const std::string text = fmt::format("{} {} [{}]", o.access_key_id, o.access_key_secret, o.security_token);
    EXPECT_EQ(text, "****** ****** []");
}

TEST_F(CommandLine, HelpEndsWithStatusOne) {
    for (const char* flag : {"-h", "--help"}) {
        // Both flags share one stream, so without this the second round would find the first
        // round's text.
        out.str("");
        try {
            // Help ends the run even after a valid option, by throwing RunExit instead of leaving
            // the process. Its message is empty because the text has already gone to the output
            // stream.
            parse({"-p", "1", flag});
            FAIL() << "no exit for " << flag;
        } catch (const RunExit& e) {
            EXPECT_EQ(e.status(), 1);
            EXPECT_STREQ(e.what(), "");
        }
        const std::string help = out.str();
        for (const char* text : {"Java Memory Detect", "Output result to a JSON file", "FILE", "PID",
                                 "Specify the pod to find java process in pod", "JNI(JAVA Native Memory) profiling",
                                 "jfr upload mode (oss-block、off or sarnet)， default is off",
                                 "task id for oss upload (can also be set via TARVIK_VORLAN_TASK_ID env var)",
                                 "execute malloc_trim to release glibc cached memory", "--jfr-store-path"})
            EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

TEST_F(CommandLine, MalformedLinesEndWithStatusTwo) {
    // 99999999999 is all digits but above the int limit of 2147483647, so it must be refused and
    // not wrapped. "5m" and "1.5" start with digits, so stopping at the first odd character would
    // wrongly accept them.
    const std::vector<std::vector<std::string>> cases = {
        {"--pid", "abc"}, {"-p", "1.5"}, {"-p", "99999999999"}, {"--duration", "5m"}, {"--pid"},
        {"--no-such-option"}, {"stray"},  {"-g", "extra", "-p", "1"},
        // options that only mean something beside -g
        {"--html", "r.html", "-p", "1"}, {"--interval", "5"},
    };
    for (const auto& args : cases) {
        err.str("");
        try {
            parse(args);
            // Unlike FAIL, this does not leave the function, so the remaining lines are still
            // tried.
            ADD_FAILURE() << "accepted " << testing::PrintToString(args);
        } catch (const RunExit& e) {
            EXPECT_EQ(e.status(), 2) << testing::PrintToString(args);
            // The exception carries one fixed message, while the detail about the faulty argument
            // goes to the error stream.
            EXPECT_STREQ(e.what(), "参数解析失败，请检查参数是否正确传递");
            EXPECT_NE(err.str().find("error"), std::string::npos) << err.str();
        }
    }
}

// The pid comes from the second argument, so it is right even when the command line gave none.
TEST(BackgroundArguments, CarryTheTargetAndTheProfilingKindsOnly) {
    std::ostringstream out, err;
    auto args_of = [&](std::vector<std::string> cli) {
        return background_arguments(parse_command_line(cli, out, err), 4242);
    };
    using V = std::vector<std::string>;
    // The kinds follow a fixed order whatever the order typed: -l -n -m -c becomes --cpu --memory
    // --native --lock. Graph, JSON, bucket and malloc-trim are dropped, and so are the
    // credentials, which would otherwise show in the process list.
    EXPECT_EQ(args_of({"-l", "-n", "-m", "-c", "--duration", "61", "--store-path", "/s", "-g", "-j", "x.json",
                       "--access-key-id", "AK", "--access-key-secret", "SK", "--bucket", "b", "--malloc-trim"}),
              (V{"--pid", "4242", "--duration", "61", "--store-path", "/s", "--jfr-upload-mode", "off",
                 "--background-process", "--cpu", "--memory", "--native", "--lock"}));
    EXPECT_EQ(args_of({"-n"}), (V{"--pid", "4242", "--duration", "300", "--store-path", "/tmp/quenlo/java-profiler",
                                  "--jfr-upload-mode", "off", "--background-process", "--native"}));
}

TEST(HideCredentials, BlanksTheValuesInPlace) {
    std::vector<std::string> given = {"vorlan",          "--access-key-id",  "AK1",          "-p",
                                      "7",               "--security-token=TOK", "--region", "r1",
                                      "--access-key-secret", "SK",            "--",           "--access-key-id",
                                      "tail"};
    // The pointers lead into the strings above, as argv does for a real program, so that vector
    // must not change while they are in use.
    std::vector<char*> argv;
    for (auto& s : given) argv.push_back(s.data());
    hide_credentials(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> seen(argv.begin(), argv.end());
    // Each value is overwritten with as many stars as it had characters, since argv strings cannot
    // grow in place: "AK1" becomes "***" and "SK" becomes "**". After "--" the words are plain
    // arguments, so "tail" stays.
    EXPECT_EQ(seen, (std::vector<std::string>{"vorlan", "--access-key-id", "***", "-p", "7",
                                              "--security-token=***", "--region", "r1", "--access-key-secret",
                                              "**", "--", "--access-key-id", "tail"}));
    // A trailing option without its value touches nothing.
    std::string prog = "vorlan", opt = "--access-key-secret";
    // This array has no null entry at its end, so the count passed below is the only bound:
    // looking for a value at index 2 would read past it.
    char* short_argv[] = {prog.data(), opt.data()};
    hide_credentials(2, short_argv);
    EXPECT_EQ(std::string(short_argv[1]), "--access-key-secret");
}

// A mistyped credential option: its value is reported as an unexpected argument, hidden.
TEST_F(CommandLine, MistypedOptionsNeverEchoTheirValues) {
    // The three shapes are a value as a separate word, a value joined with "=", and a value
    // followed by another option. In the first and third the value looks like a stray argument,
    // which an error message would normally quote.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-p", "1", "--acces-key-secret", "s3cr3tVALUE"},
             {"-p", "1", "--acces-key-secret=s3cr3tVALUE"},
             {"--security-tokn", "s3cr3tVALUE", "-g"}}) {
        err.str("");
        EXPECT_THROW(parse(args), RunExit);
        // Checked along with the word "error" below, so that printing nothing at all would not
        // pass.
        EXPECT_EQ(err.str().find("s3cr3tVALUE"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("error"), std::string::npos) << err.str();
    }
}
