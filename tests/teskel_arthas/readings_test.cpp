// teskel's readings of agent answers: dashboard replies in the agent's shape and in the shape
// with gcInfo/threadInfoList, the console dashboard, vmoption and jfr stop.
#include <gtest/gtest.h>

#include "common/arthas_agent.h"
#include "teskel/channels/arthas_channel.h"

using namespace teskel;
using json = nlohmann::ordered_json;

namespace {

using Stats = std::vector<GcCollectorStat>;

// The results list of a dashboard reply as the agent sends it (reference shape).
const char* AGENT_DASHBOARD = R"([
  {"type":"dashboard","jobId":8,
   "threads":[{"id":1,"name":"main","state":"TIMED_WAITING","cpu":0.12}],
   "memoryInfo":{"heap":[{"type":"heap","name":"heap","used":33554432,"total":268435456,"max":4294967296}]},
   "gcInfos":[{"name":"g1_young_generation","collectionCount":12,"collectionTime":86},
              {"name":"g1_old_generation","collectionCount":0,"collectionTime":0}],
   "runtimeInfo":{"osName":"Linux","javaVersion":"17.0.10","uptime":272}},
  {"type":"status","statusCode":0,"jobId":8}])";

TEST(DashboardReply, ReadsBothShapes) {
    struct Case {
        const char* name;
        const char* results;
        Stats expected;
        size_t threads;
    };
    const Case cases[] = {
        {"agent shape", AGENT_DASHBOARD, {{"g1_young_generation", 12, 86}, {"g1_old_generation", 0, 0}}, 1},
        {"gcInfo object, threadInfoList",
         R"([{"type":"dashboard","gcInfo":{"ps_scavenge":{"gcCount":7,"gcTime":31},"ps_marksweep":{"gcCount":1}},
              "threadInfoList":[{"id":1},{"id":2}],"runtimeInfo":{}}])",
         {{"ps_scavenge", 7, 31}, {"ps_marksweep", 1, 0}},
         2},
        // Both names present (the stand-in's switch): the agent's list wins, nothing twice.
        {"both shapes",
         R"([{"gcInfos":[{"name":"g1_young_generation","collectionCount":3,"collectionTime":9}],
              "gcInfo":{"g1_young_generation":{"gcCount":3,"gcTime":9}},
              "threads":[{"id":1}],"threadInfoList":[{"id":1}]}])",
         {{"g1_young_generation", 3, 9}},
         1},
        {"missing gcInfo", R"([{"type":"dashboard","runtimeInfo":{"uptime":1}}])", {}, 0},
        {"gcInfo not an object", R"([{"gcInfo":[1,2,3]},{"gcInfo":"none"},{"gcInfo":null}])", {}, 0},
        {"empty gcInfos falls to gcInfo", R"([{"gcInfos":[],"gcInfo":{"copy":{"gcCount":2,"gcTime":5}}}])",
         {{"copy", 2, 5}}, 0},
        {"odd entries", R"([{"gcInfos":[{"collectionCount":1},{"name":"x","collectionCount":"7","collectionTime":2.9},
                                       "junk",{"name":"y"}]}])",
         {{"x", 0, 2}, {"y", 0, 0}}, 0},
        {"not a list", R"({"gcInfos":[]})", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dashboard d;
        read_dashboard_results(json::parse(c.results), d);
        EXPECT_EQ(d.gc_collectors, c.expected);
        EXPECT_EQ(d.threads.size(), c.threads);
    }
}

TEST(DashboardReply, RecordKeysAndEntryShape) {
    Dashboard d;
    read_dashboard_results(json::parse(AGENT_DASHBOARD), d);
    EXPECT_EQ(d.runtime_info["javaVersion"], "17.0.10");
    EXPECT_TRUE(d.memory.contains("heap"));
    EXPECT_EQ(d.to_json().dump(),
              json::parse(R"({"threads":[{"id":1,"name":"main","state":"TIMED_WAITING","cpu":0.12}],
                   "memory":{"heap":[{"type":"heap","name":"heap","used":33554432,"total":268435456,"max":4294967296}]},
                   "gc_collectors":[{"name":"g1_young_generation","collection_count":12,"collection_time_ms":86},
                                    {"name":"g1_old_generation","collection_count":0,"collection_time_ms":0}],
                   "runtime_info":{"osName":"Linux","javaVersion":"17.0.10","uptime":272}})")
                  .dump());
}

// What the agent's console prints for `dashboard -n 1` (after the echo, before the prompt).
const char* AGENT_CONSOLE =
    "ID   NAME                          GROUP      PRIORITY  STATE     %CPU   DELTA_TIME TIME     INTERRUPTE DAEMON\r\n"
    "-1   C2 CompilerThread0            -          -1        -         1.55   0.077      0:8.684  false      true\r\n"
    "1    main                          main       5         TIMED_WAI 0.12   0.001      0:2.150  false      false\r\n"
    "-1   GC Thread#0                   -          -1        -         0.0    0.000      0:0.043  false      true\r\n"
    "\x1b[1mMemory                     used     total    max      usage    GC\x1b[0m\r\n"
    "heap                       36M      70M      4096M    0.88%    gc.g1_young_generation.count     12\r\n"
    "g1_eden_space              6M       18M      -1       33.33%   gc.g1_young_generation.time(ms)  86\r\n"
    "g1_old_gen                 30M      50M      4096M    0.73%    \x1b[32mgc.g1_old_generation.count\x1b[0m       0\r\n"
    "g1_survivor_space          491K     2048K    -1       23.97%   gc.g1_old_generation.time(ms)    0\r\n"
    "nonheap                    66M      69M      -1       95.65%\r\n"
    "Runtime\r\n"
    "os.name                                                        Linux\r\n"
    "uptime                                                         272s\r\n";

TEST(DashboardConsole, ReadsPairsAndThreeFieldLines) {
    struct Case {
        const char* name;
        std::string text;
        Stats expected;
    };
    const Case cases[] = {
        {"agent layout: pairs at the right of memory rows, GC thread row ignored", AGENT_CONSOLE,
         {{"g1_young_generation", 12, 86}, {"g1_old_generation", 0, 0}}},
        {"three-field lines", "Memory used total\r\nGC\r\nps_scavenge gc.count 7\r\nps_scavenge gc.time(ms) 31\r\n"
                              "ps_marksweep gc.count 1\r\nps_marksweep gc.time(ms) 90\r\n",
         {{"ps_scavenge", 7, 31}, {"ps_marksweep", 1, 90}}},
        {"escape sequences around fields", "\x1b[31mcopy\x1b[0m \x1b[1;32mgc.count\x1b[K 4\x1b[H\r\n",
         {{"copy", 4, 0}}},
        {"fewer than three fields", "GC\r\ncopy gc.count\r\ngc.count 5\r\n", {}},
        {"values that are not integers", "copy gc.count many\r\ncopy gc.time(ms) 1.5\r\n"
                                         "heap 1M 2M 3M 1% gc.g1_young_generation.count 12x\r\n",
         {}},
        {"metric neither count nor time", "copy gc.size 12\r\nGC Thread#0 - -1\r\n", {}},
        {"capital GC and a blank", "MarkSweepCompact GC count 3\r\nMarkSweepCompact GC time 44\r\n",
         {}},  // field 2 is "GC": not a count or time metric
        {"GC before fields", "G1 GC_count 5\r\n", {}},
        {"upper-case pair", "heap 1M 2M 3M 1% GC.Copy.COUNT 5\r\n", {{"Copy", 5, 0}}},
        {"negative and large values", "a gc.count -1\r\nb gc.time 9223372036854775807\r\nc gc.count 99999999999999999999\r\n",
         {{"a", -1, 0}, {"b", 0, INT64_MAX}}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stats stats;
        read_dashboard_console(c.text, stats);
        EXPECT_EQ(stats, c.expected);
    }
}

TEST(DashboardConsole, UpdatesEntriesByName) {
    Stats stats{{"copy", 1, 2}};
    read_dashboard_console("copy gc.count 5\ntenured gc.time 7\n", stats);
    EXPECT_EQ(stats, (Stats{{"copy", 5, 2}, {"tenured", 0, 7}}));
}

TEST(VmOptionReply, ReadsBothNames) {
    auto agent = read_vmoption_results(json::parse(R"([{"type":"vmoption","vmOptions":[
        {"name":"HeapDumpOnOutOfMemoryError","value":"true"},{"name":"","value":"x"},{"value":"y"},
        {"name":"MinHeapFreeRatio","value":40},{"name":"HeapDumpPath","value":null}]},
        {"type":"status","statusCode":0}])"));
    EXPECT_EQ(agent, (std::map<std::string, std::string>{
                         {"HeapDumpOnOutOfMemoryError", "true"}, {"HeapDumpPath", ""}, {"MinHeapFreeRatio", "40"}}));
    auto part = read_vmoption_results(json::parse(R"([{"vmOption":[{"name":"PrintConcurrentLocks","value":"false"}]}])"));
    EXPECT_EQ(part, (std::map<std::string, std::string>{{"PrintConcurrentLocks", "false"}}));
    EXPECT_TRUE(read_vmoption_results(json::parse(R"([{"vmOption":{"a":1}}])")).empty());
}

TEST(JfrStopReply, FirstTextOutput) {
    EXPECT_EQ(read_jfr_output(json::parse(R"([{"type":"jfr","jfrOutput":"Stop recording 3"},{"output":"later"}])")),
              "Stop recording 3");
    EXPECT_EQ(read_jfr_output(json::parse(R"([{"type":"status"},{"output":"Stopped"}])")), "Stopped");
    EXPECT_EQ(read_jfr_output(json::parse(R"([{"jfrOutput":7},{"type":"status","statusCode":0}])")), std::nullopt);
}

TEST(AgentLogPorts, EachLineTestedForBothPairs) {
    // teskel's scan: a later skip line clears an earlier port, both servers independently.
    common::arthas::LogPortScan scan(true);
    scan.add_text(
        "2026-12-15 08:09:10 [t] INFO a -try to bind telnet server, host: 127.0.0.1, port: 3658.\n"
        "2026-12-15 08:09:10 [t] INFO a -try to bind http server, host: 127.0.0.1, port: 8563.\n"
        "2026-12-15 09:00:00 [t] INFO a -http port is -1, skip bind http server.\n"
        "2026-12-15 09:00:00 [t] INFO a -try to bind telnet server, host: 127.0.0.1, port: 4000. "
        "telnet port is -1, skip bind telnet server\n");
    auto ports = scan.result();
    EXPECT_EQ(ports.http, std::nullopt);
    EXPECT_EQ(ports.telnet, "4000");
}

}  // namespace
