// The agent's configuration: each profiling flag over the shipped template.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <tuple>
#include <variant>
#include <vector>

#include "testing/support/test_support.h"
#include "vorlan/profiling/zev_config.h"

namespace vorlan {
namespace {

// Reads the template from the source tree, so the cases below run against its real content and
// notice when a table they rely on disappears.
std::string shipped_template() { return testsupport::read_file(QUENLO_SOURCE_DIR "/testing/halvern/configuration.toml"); }

toml::table parse(const std::string& text) { return toml::parse(std::string_view(text)); }

// One flag and the settings it must write. A case lists only the differences from the template;
// the settings common to every run are checked in the test body.
struct FlagCase {
    const char* name;
    // Pointer to the bool member of Options that the case turns on, or null for the run without a
    // flag, which the test must not dereference.
    bool Options::*flag;
    // table -> key -> value written; tables not named keep the template's content
    std::vector<std::tuple<std::string, std::string, std::variant<std::string, int64_t>>> written;
    // googletest finds this overload by argument lookup and shows the case by its name in messages
    // instead of dumping its bytes.
    friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigurationFlags : public testing::TestWithParam<FlagCase> {};

TEST_P(ConfigurationFlags, WritesItsSettingsAndKeepsTheOtherTables) {
    const auto& c = GetParam();
    Options options;
    if (c.flag) options.*(c.flag) = true;
    const std::string text = make_zev_configuration(shipped_template(), options, "/tmp/quenlo/java-profiler/42");
    toml::table got = parse(text);
    // want starts as the untouched template and receives each expected edit by hand. Comparing it
    // with got at the end therefore catches both a missing setting and an unexpected change, while
    // layout and comments in the text do not matter.
    toml::table want = parse(shipped_template());

    // Settings of every run.
    EXPECT_EQ(got["log"]["level"].value<std::string>(), "ERROR");
    EXPECT_EQ(got["log"]["log_file"].value<std::string>(), "/tmp/quenlo/java-profiler/42/vesk.log");
    EXPECT_EQ(got["agent"]["destination"].value<std::string>(), "/tmp/quenlo/java-profiler/42");
    // as_table() gives null when the table is absent, so the template must contain log and agent,
    // and also each table that a case names in written.
    want["log"].as_table()->insert_or_assign("level", "ERROR");
    want["log"].as_table()->insert_or_assign("log_file", "/tmp/quenlo/java-profiler/42/vesk.log");
    want["agent"].as_table()->insert_or_assign("destination", "/tmp/quenlo/java-profiler/42");

    for (const auto& [table, key, value] : c.written) {
        auto node = got[table][key];
        // Stops at a missing key, naming table and key, before its value is compared.
        ASSERT_TRUE(node) << table << "." << key;
        // The variant's type decides how the node is read: "dwarf" has to be a TOML string and
        // 2048 a TOML integer, so a quoted "2048" would fail.
        if (auto* text = std::get_if<std::string>(&value)) {
            EXPECT_EQ(node.value<std::string>(), *text) << table << "." << key;
            want[table].as_table()->insert_or_assign(key, *text);
        } else {
            EXPECT_EQ(node.value<int64_t>(), std::get<int64_t>(value)) << table << "." << key;
            want[table].as_table()->insert_or_assign(key, std::get<int64_t>(value));
        }
    }
    // Everything else is the template's, the interval of the recordings among it.
    EXPECT_EQ(got, want) << text;
}

// The last argument turns the case name into the test's suffix, as in
// EachFlag/ConfigurationFlags.WritesItsSettingsAndKeepsTheOtherTables/cpu. Names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EachFlag, ConfigurationFlags,
    testing::Values(FlagCase{"none", nullptr, {}},
                    FlagCase{"cpu", &Options::cpu, {{"wall_clock", "strategy", "async_profiler"}}},
                    FlagCase{"memory", &Options::memory, {{"allocation", "strategy", "async_profiler"}}},
                    FlagCase{"lock", &Options::lock, {{"lock", "strategy", "async_profiler"}}},
                    FlagCase{"native",
                             &Options::native,
                             {{"native_mem", "strategy", "async_profiler"},
                              {"native_mem", "interval", int64_t{2048}},
                              {"AsyncProfiler", "stack_walker", "dwarf"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Configuration, MissingTablesAreCreatedAndUnknownContentKept) {
    Options options;
    options.native = true;
    options.cpu = true;
    const std::string text =
        make_zev_configuration("title = \"mine\"\n[extra]\nkeep = [1, 2]\n", options, "/store/7");
    toml::table got = parse(text);
    EXPECT_EQ(got["title"].value<std::string>(), "mine");
    // Indexes start at 0, so [1] is the 2 of [1, 2].
    EXPECT_EQ(got["extra"]["keep"][1].value<int64_t>(), 2);
    EXPECT_EQ(got["wall_clock"]["strategy"].value<std::string>(), "async_profiler");
    EXPECT_EQ(got["native_mem"]["interval"].value<int64_t>(), 2048);
    EXPECT_EQ(got["AsyncProfiler"]["stack_walker"].value<std::string>(), "dwarf");
    EXPECT_EQ(got["agent"]["destination"].value<std::string>(), "/store/7");
    // Tables are created only for flags that are set; memory and lock are off here, so theirs must
    // not appear.
    EXPECT_FALSE(got.contains("allocation"));
    EXPECT_FALSE(got.contains("lock"));
}

TEST(Configuration, BrokenTemplatesAreRefusedWithTheReason) {
    Options options;
    options.lock = true;
    try {
        // The header lacks its closing bracket, so parsing itself fails. FAIL() records a failure
        // and returns without throwing, so the handler below cannot swallow it.
        make_zev_configuration("[agent\n", options, "/s/1");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not valid TOML"), std::string::npos) << e.what();
    }
    try {
        // This is valid TOML, but lock is an integer. The lock flag set above has to write
        // strategy into a table of that name, and the error must name the key instead of replacing
        // the user's value.
        make_zev_configuration("lock = 3\n", options, "/s/1");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("lock is not a table"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace vorlan
