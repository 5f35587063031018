// Strategy choice over probe results as the probe writes them, and the capability record.

#include <gtest/gtest.h>

#include "teskel/strategy.h"

using namespace teskel;
using json = nlohmann::ordered_json;

namespace {

// Builds a channel block with the same keys as the probe's. The source is passed as JSON so that a
// row can give null when arthas is not available; the ports and the channel stay null in every
// row.
json channels(bool jcmd, bool arthas, json source, bool jfr) {
    json c = json::object();
    c["jcmd_available"] = jcmd;
    c["arthas_available"] = arthas;
    c["arthas_source"] = source;
    c["arthas_http_port"] = nullptr;
    c["arthas_telnet_port"] = nullptr;
    c["arthas_channel"] = nullptr;
    c["jfr_available"] = jfr;
    return c;
}

// The path is JSON because rows need three different inputs: a real path, an empty string and
// null. The last two must both count as having no log.
json probe(json gc_log_path, bool supported, int major, bool can_dynamic) {
    json p = json::object();
    p["jvm"] = {{"version_major", major}, {"gc_supported", supported}};
    p["gc_log_path"] = gc_log_path;
    p["can_dynamic_enable_gclog"] = can_dynamic;
    return p;
}

struct Case {
    const char* name;
    json probe;
    json channels;
    std::string strategy;  // empty: choose fails with `error`
    std::string error;
};

// The rows walk down the order of preference. A log path wins even when no channel works; without
// one, at least one channel is required; then the dynamic log comes before JFR. The plain JDK 17
// row has both of these available and must get the dynamic log.
TEST(Strategy, ChoiceTable) {
    const json all = channels(true, true, "new", true);
    const json none = channels(false, false, nullptr, false);
    const std::vector<Case> cases = {
        {"log, supported", probe("/var/log/gc.log", true, 17, true), all, STRATEGY_GC_LOG, ""},
        {"log, Shenandoah", probe("/var/log/gc.log", false, 17, true), all, STRATEGY_GC_LOG_UNSUPPORTED, ""},
        {"log needs no channel", probe("/gc.log", true, 17, false), none, STRATEGY_GC_LOG, ""},
        {"empty path is no log", probe("", true, 17, true), all, STRATEGY_DYNAMIC_GC_LOG, ""},
        {"JDK 17 no log", probe(nullptr, true, 17, true), all, STRATEGY_DYNAMIC_GC_LOG, ""},
        {"arthas alone is a channel", probe(nullptr, true, 17, true), channels(false, true, "reuse", true),
         STRATEGY_DYNAMIC_GC_LOG, ""},
        {"no dynamic, JFR", probe(nullptr, true, 11, false), all, STRATEGY_JFR, ""},
        {"JDK 9 no dynamic no JFR", probe(nullptr, true, 9, false), channels(true, true, "new", false), "",
         "No viable GC data source: no gc_log, dynamic GC log not available (JDK=9, jattach=True), JFR not available"},
        {"JDK 8 no log", probe(nullptr, true, 8, false), channels(true, true, "new", false), "",
         "No viable GC data source: no gc_log, dynamic GC log not available (JDK=8, jattach=True), JFR not available"},
        {"no channel at all", probe(nullptr, true, 17, true), none, "",
         "All diagnostic channels unavailable: no jattach, no arthas, no gc_log"},
        {"JFR needs a channel", probe(nullptr, true, 17, false), channels(false, false, nullptr, true), "",
         "All diagnostic channels unavailable: no jattach, no arthas, no gc_log"},
        {"empty probe", json::object(), all, "",
         "No viable GC data source: no gc_log, dynamic GC log not available (JDK=0, jattach=True), JFR not available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.strategy.empty()) {
            try {
                choose(c.probe, c.channels);
                // Reached only when choose returns normally. An exception of another type is not
                // caught here and fails the test by itself.
                ADD_FAILURE() << "no failure";
            } catch (const StrategyError& e) {
                // The expected side is a std::string, so the texts are compared and not the
                // pointers.
                EXPECT_EQ(e.what(), c.error);
            }
        } else {
            auto choice = choose(c.probe, c.channels, 42 /* options are not consulted */);
            EXPECT_EQ(choice.strategy, c.strategy);
            // The probe's channel flags under the record's own names.
            EXPECT_EQ(choice.capabilities, (json{{"jcmd", c.channels["jcmd_available"]},
                                                 {"arthas", c.channels["arthas_available"]},
                                                 {"arthas_source", c.channels["arthas_source"]},
                                                 {"jfr", c.channels["jfr_available"]}}));
        }
    }
}

TEST(Strategy, CapabilityRecordKeysInOrder) {
    // Comparing the dump pins the order of the keys as well as the values. The ports and the
    // arthas channel of the input do not enter the record.
    EXPECT_EQ(pick_capabilities(channels(true, true, "reuse", true)).dump(),
              R"({"jcmd":true,"arthas":true,"arthas_source":"reuse","jfr":true})");
    const std::string empty = R"({"jcmd":false,"arthas":false,"arthas_source":null,"jfr":false})";
    // An empty object and a null value both give the complete record with its defaults, so readers
    // can count on the keys being there.
    EXPECT_EQ(pick_capabilities(json::object()).dump(), empty);
    EXPECT_EQ(pick_capabilities(json()).dump(), empty);
    // Missing keys count as false, a non-boolean too.
    EXPECT_EQ(pick_capabilities(json{{"jcmd_available", "yes"}, {"jfr_available", true}}).dump(),
              R"({"jcmd":false,"arthas":false,"arthas_source":null,"jfr":true})");
}

// The live collection tests pin the two GC log texts in the documents users read.
TEST(Strategy, Descriptions) {
    EXPECT_EQ(describe_strategy(STRATEGY_JFR), "No GC log, JDK >= 11 with JFR available");
    EXPECT_EQ(describe_strategy(STRATEGY_DYNAMIC_GC_LOG),
              "No GC log, JDK >= 9 with dynamic GC log enable via jattach VM.log");
    // This strategy has a constant but no text of its own, so it gets the same fallback as the
    // made-up X, which repeats the name passed in.
    EXPECT_EQ(describe_strategy(STRATEGY_GCLOG_ONLY), "Unknown strategy: GCLOG_ONLY");
    EXPECT_EQ(describe_strategy("X"), "Unknown strategy: X");
}

}  // namespace
