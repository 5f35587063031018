// The local rules over hand-made contexts: boundaries of each rule and the exact evidence texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "teskel/rules.h"

using namespace teskel;
using json = nlohmann::ordered_json;

namespace {

// A context in which no rule hits; each case changes what it is about.
RuleContext quiet() {
    RuleContext c;
    // A quota of 0.0 means that no quota is set, so the CPU rule works with the 2 host CPUs until
    // a case sets one.
    c.os_context = json::parse(R"({"is_container":false,"cgroup_v":"v1","host_cpu_count":2,
        "host_mem_total_kb":16318412,"cgroup_cpu_quota":0.0,"cgroup_mem_limit":0})");
    // The heap of 1 GiB stays under the 4 GiB at which GC002 is still quiet. The collector has to
    // match the hint in the log block below, or GC012 would hit in every case.
    c.jvm_info = json::parse(R"({"jvm":{"version_major":17,"collector":"G1","gc_supported":true,
        "xmx_bytes":1073741824,"parallel_gc_threads":2,"always_pre_touch":false},
        "gc_log_validation":{"valid":true,"missing_params":[],"warnings":[]}})");
    c.gc_log = json::parse(R"({"gc_type_hint":"G1","log_rotation":{"detected":false,"rotating_paths":[]},
        "local_parsed":{"young_gc_count":10,"full_gc_count":0,"max_pause_ms":12.5,"parsing_quality":"full"}})");
    return c;
}

// Gives n paths numbered from 0, so the last one for 11 files ends in 10.
std::vector<std::string> rotated(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("/logs/gc.log." + std::to_string(i));
    return out;
}

}  // namespace

TEST(Rules, QuietContextHitsNothingAndKeepsTheOrder) {
    const auto results = evaluate(quiet());
    std::vector<std::string> ids;
    for (const auto& r : results) {
        ids.push_back(r.id);
        EXPECT_FALSE(r.hit) << r.id << ": " << r.evidence;
        EXPECT_EQ(r.evidence, "");
    }
    // The ids jump from GC002 to GC005, so a position in the results cannot be worked out from the
    // number: GC008 is at index 5.
    EXPECT_EQ(ids, (std::vector<std::string>{"GC001", "GC002", "GC005", "GC006", "GC007", "GC008", "GC009", "GC010",
                                             "GC011", "GC012"}));
    EXPECT_EQ(rules_to_json(results)[0].dump(), R"({"id":"GC001","hit":false,"evidence":""})");
}

// Each row changes the quiet context and names the one rule it is about; the others must stay
// silent. Rows come in pairs around a limit where there is one, with the last quiet value and a
// value beyond it.
TEST(Rules, Boundaries) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // all they need from the context passed in.
        void (*change)(RuleContext&);
        const char* id;
        // Compared in full, which pins rounding too: 5368709120 + 1048575 bytes are one byte short
        // of 5121 MiB and must still print as 5120MB.
        const char* evidence;  // nullptr: no hit
    } cases[] = {
        {"16 GC threads on 2 host CPUs",
         [](RuleContext& c) { c.jvm_info["jvm"]["parallel_gc_threads"] = 16; }, "GC001",
         "parallel_gc_threads=16, cpu_cores=2"},
        {"16 GC threads against a 4.0 quota",
         [](RuleContext& c) {
             // A quota that is set replaces the host count: 16 threads hit on 2 host CPUs but not
             // with a quota of 4.0, where 17 is the first number to hit.
             c.jvm_info["jvm"]["parallel_gc_threads"] = 16;
             c.os_context["cgroup_cpu_quota"] = 4.0;
         },
         "GC001", nullptr},
        {"17 GC threads against a 4.0 quota",
         [](RuleContext& c) {
             c.jvm_info["jvm"]["parallel_gc_threads"] = 17;
             c.os_context["cgroup_cpu_quota"] = 4.0;
         },
         "GC001", "parallel_gc_threads=17, cpu_cores=4.0"},
        {"9 GC threads on one core",
         [](RuleContext& c) {
             c.jvm_info["jvm"]["parallel_gc_threads"] = 9;
             c.os_context["cgroup_cpu_quota"] = 1.0;
         },
         "GC001", "parallel_gc_threads=9, cpu_cores=1.0"},
        {"8 GC threads on one core",
         [](RuleContext& c) {
             // Eight threads are eight times the single core and still do not hit, while nine do.
             // The ratio alone therefore does not decide; small thread counts are let through.
             c.jvm_info["jvm"]["parallel_gc_threads"] = 8;
             c.os_context["cgroup_cpu_quota"] = 1.0;
         },
         "GC001", nullptr},
        {"a quota of a third of a core",
         [](RuleContext& c) {
             c.jvm_info["jvm"]["parallel_gc_threads"] = 9;
             // A fraction is reported as it is, neither rounded up to a whole core nor replaced by
             // the host count.
             c.os_context["cgroup_cpu_quota"] = 0.33;
         },
         "GC001", "parallel_gc_threads=9, cpu_cores=0.33"},
        {"no OS context", [](RuleContext& c) {
             c.jvm_info["jvm"]["parallel_gc_threads"] = 9;
             // With no CPU figures at all the rule still hits and reports 0 cores, printed as an
             // integer because no quota supplied a decimal number.
             c.os_context = json::object();
         },
         "GC001", "parallel_gc_threads=9, cpu_cores=0"},
        {"Xmx exactly 4 GiB", [](RuleContext& c) { c.jvm_info["jvm"]["xmx_bytes"] = 4294967296LL; }, "GC002", nullptr},
        {"Xmx 8 GiB without pre-touch", [](RuleContext& c) { c.jvm_info["jvm"]["xmx_bytes"] = 8589934592LL; }, "GC002",
         "Xmx=8192MB, AlwaysPreTouch=False"},
        {"Xmx 8 GiB with pre-touch",
         [](RuleContext& c) {
             c.jvm_info["jvm"]["xmx_bytes"] = 8589934592LL;
             c.jvm_info["jvm"]["always_pre_touch"] = true;
         },
         "GC002", nullptr},
        {"Xmx not a whole MiB", [](RuleContext& c) { c.jvm_info["jvm"]["xmx_bytes"] = 5368709120LL + 1048575; },
         "GC002", "Xmx=5120MB, AlwaysPreTouch=False"},
        {"CMS on JDK 11",
         [](RuleContext& c) {
             c.jvm_info["jvm"]["collector"] = "CMS";
             c.jvm_info["jvm"]["version_major"] = 11;
             // The hint changes together with the collector, otherwise GC012 would hit as well and
             // the row would fail.
             c.gc_log["gc_type_hint"] = "CMS";
         },
         "GC005", nullptr},
        {"CMS on JDK 14",
         [](RuleContext& c) {
             c.jvm_info["jvm"]["collector"] = "CMS";
             c.jvm_info["jvm"]["version_major"] = 14;
             c.gc_log["gc_type_hint"] = "CMS";
         },
         "GC005", "collector=CMS, JDK=14"},
        {"Shenandoah",
         [](RuleContext& c) {
             // gc_supported stays true here, so the name alone is enough for GC006. The next row
             // shows that the flag alone is enough too.
             c.jvm_info["jvm"]["collector"] = "Shenandoah";
             c.gc_log["gc_type_hint"] = "Shenandoah";
         },
         "GC006", "collector=Shenandoah, gc_supported=True"},
        {"collector not supported", [](RuleContext& c) {
             // The hint is still G1, so this row also shows that GC012 does not take an unknown
             // collector for a contradiction.
             c.jvm_info["jvm"]["collector"] = "unknown";
             c.jvm_info["jvm"]["gc_supported"] = false;
         },
         "GC006", "collector=unknown, gc_supported=False"},
        {"GC log options insufficient",
         [](RuleContext& c) {
             c.jvm_info["gc_log_validation"] = json::parse(
                 R"({"valid":false,"missing_params":["gc*","uptime"],"warnings":["no file size limit"]})");
         },
         "GC007", "missing_params=['gc*', 'uptime'], warnings=['no file size limit']"},
        {"validation without lists", [](RuleContext& c) { c.jvm_info["gc_log_validation"] = {{"valid", false}}; },
         "GC007", "missing_params=[], warnings=[]"},
        {"eleven rotated files",
         [](RuleContext& c) { c.gc_log["log_rotation"] = {{"detected", true}, {"rotating_paths", rotated(11)}}; },
         "GC008",
         "rotating_paths=['/logs/gc.log.0', '/logs/gc.log.1', '/logs/gc.log.2', '/logs/gc.log.3', "
         "'/logs/gc.log.4'] (count=11)"},
        {"3 full and 10 young GCs", [](RuleContext& c) { c.gc_log["local_parsed"]["full_gc_count"] = 3; }, "GC009",
         nullptr},
        {"3 full and 9 young GCs",
         [](RuleContext& c) {
             // Three full against nine young collections hit; with the ten young ones of the row
             // before they do not.
             c.gc_log["local_parsed"]["full_gc_count"] = 3;
             c.gc_log["local_parsed"]["young_gc_count"] = 9;
         },
         "GC009", "full_gc_count=3, young_gc_count=9"},
        {"2 full and 0 young GCs",
         [](RuleContext& c) {
             // Two full collections stay quiet even with no young ones beside them, so a high
             // share needs a minimum count as well. The young count of 0 must not upset the
             // comparison.
             c.gc_log["local_parsed"]["full_gc_count"] = 2;
             c.gc_log["local_parsed"]["young_gc_count"] = 0;
         },
         "GC009", nullptr},
        {"pause of exactly 2000 ms", [](RuleContext& c) { c.gc_log["local_parsed"]["max_pause_ms"] = 2000.0; }, "GC010",
         nullptr},
        {"pause of 2000.5 ms", [](RuleContext& c) { c.gc_log["local_parsed"]["max_pause_ms"] = 2000.5; }, "GC010",
         "max_pause_ms=2000.5"},
        {"pause shown with one decimal", [](RuleContext& c) { c.gc_log["local_parsed"]["max_pause_ms"] = 2345.678; },
         "GC010", "max_pause_ms=2345.7"},
        {"parsing failed", [](RuleContext& c) { c.gc_log["local_parsed"]["parsing_quality"] = "failed"; }, "GC011",
         "parsing_quality=failed"},
        {"log says G1, flags say Parallel", [](RuleContext& c) { c.jvm_info["jvm"]["collector"] = "Parallel"; },
         "GC012", "gc_type_hint=G1, jvm_collector=Parallel"},
        {"log hint unknown",
         [](RuleContext& c) {
             c.gc_log["gc_type_hint"] = "unknown";
             c.jvm_info["jvm"]["collector"] = "Parallel";
         },
         "GC012", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context for each row keeps one row's change from leaking into the next.
        RuleContext ctx = quiet();
        c.change(ctx);
        for (const auto& r : evaluate(ctx)) {
            if (r.id == c.id) {
                EXPECT_EQ(r.hit, c.evidence != nullptr);
                // A null pointer must not reach the comparison with a std::string, so a row
                // without a hit expects the empty text instead.
                EXPECT_EQ(r.evidence, c.evidence ? c.evidence : "");
            } else {
                EXPECT_FALSE(r.hit) << r.id << " hit too: " << r.evidence;
            }
        }
    }
}

// Without a GC log block the log rules stay quiet whatever the log-derived figures would say.
TEST(Rules, NoGcLogBlock) {
    // Null and an empty object both stand for no log, and the rules must treat them alike.
    for (json block : {json(nullptr), json::object()}) {
        RuleContext ctx = quiet();
        ctx.gc_log = block;
        // Parallel would contradict the G1 hint of the quiet context, but that hint went away with
        // the replaced block.
        ctx.jvm_info["jvm"]["collector"] = "Parallel";
        for (const auto& r : evaluate(ctx)) EXPECT_FALSE(r.hit) << r.id;
    }
    // An empty parse summary keeps GC009 to GC011 quiet, while the block itself still counts.
    RuleContext ctx = quiet();
    ctx.gc_log["local_parsed"] = json::object();
    ctx.gc_log["log_rotation"] = {{"detected", true}, {"rotating_paths", rotated(1)}};
    const auto results = evaluate(ctx);
    // Index 5 is GC008. A single rotated file is enough for a hit, and the list then holds just
    // that one path; longer lists are cut after five while the count stays complete.
    EXPECT_TRUE(results[5].hit);
    EXPECT_EQ(results[5].evidence, "rotating_paths=['/logs/gc.log.0'] (count=1)");
}

// A wrong type must surface as an exception, since a quiet result would look like a rule that was
// checked and found nothing.
TEST(Rules, FieldOfTheWrongTypeAbortsTheEvaluation) {
    RuleContext ctx = quiet();
    ctx.jvm_info["jvm"]["parallel_gc_threads"] = "sixteen";
    EXPECT_ANY_THROW(evaluate(ctx));
    ctx = quiet();
    // A key that is present but null differs from a missing key: the empty parse summary above is
    // merely quiet, while this one throws.
    ctx.gc_log["local_parsed"]["max_pause_ms"] = nullptr;
    EXPECT_ANY_THROW(evaluate(ctx));
}

// Evidence follows Python's way of writing values, so a whole double keeps its .0 and booleans
// start with a capital letter.
TEST(Rules, Rendering) {
    EXPECT_EQ(render_evidence_value(json(2.0)), "2.0");
    EXPECT_EQ(render_evidence_value(json(1.5)), "1.5");
    EXPECT_EQ(render_evidence_value(json(0.33)), "0.33");
    EXPECT_EQ(render_evidence_value(json(true)), "True");
    EXPECT_EQ(render_evidence_value(json::array()), "[]");
}
