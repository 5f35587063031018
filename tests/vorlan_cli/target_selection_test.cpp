// Target selection, the pod's cgroup memory, the profiling budget and the dispatch, over a
// fixture tree under ROOT_DIR with the stand-in pod library. ROOT_DIR and TARVIK_WORK_PATH are
// read once per process, so they are set before any test runs; each test lays its own tree.

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/podinfo.h"
#include "testing/support/test_support.h"
#include "vorlan/command_line.h"
#include "vorlan/java_process.h"
#include "vorlan/run_exit.h"
#include "vorlan/vorlan_app.h"

using namespace vorlan;
namespace fs = std::filesystem;
using testsupport::write_file;

namespace {

// Empty until FixtureRoot::SetUp has run, so host() gives usable paths only from inside tests and
// fixtures, not from static initialisers.
std::string g_base;

// Maps an absolute path into the fixture tree: "/proc/100/comm" becomes g_base +
// "/host/proc/100/comm". The argument must start with a slash.
std::string host(const std::string& p) { return g_base + "/host" + p; }

// GoogleTest runs this SetUp once, ahead of the first test, which is early enough for settings
// that are read once per process. The paths put into the environment stay fixed; tests change the
// files behind them.
class FixtureRoot : public testing::Environment {
public:
    void SetUp() override {
        // mkdtemp() writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/quenlo-vorlan-root-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_base = tmpl;
        fs::create_directories(g_base + "/work/tools");
        fs::copy_file(MERROW_STANDIN, g_base + "/work/tools/libmerrow.so");
        ::setenv("ROOT_DIR", (g_base + "/host").c_str(), 1);
        ::setenv("TARVIK_WORK_PATH", (g_base + "/work").c_str(), 1);
        ::setenv("TARVIK_VORLAN_LOG_DIR", (g_base + "/log").c_str(), 1);
        ::setenv("MERROW_STANDIN_JSON", (g_base + "/pods.json").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(g_base); }
};

// The initialiser registers the environment before main() starts the tests. GoogleTest takes
// ownership and deletes the object, so it must not be deleted here.
const auto* const g_env = testing::AddGlobalTestEnvironment(new FixtureRoot);

// The two map texts differ in what matters to the Java check: this one has a libjvm.so mapping,
// PLAIN_MAPS has none.
const char* const JVM_MAPS =
    "55d0c0a00000-55d0c0a01000 r--p 00000000 08:01 1312 /usr/lib/jvm/java-17/bin/java\n"
    "7f3a1c000000-7f3a1d200000 r-xp 00000000 08:01 2231 /usr/lib/jvm/java-17/lib/server/libjvm.so\n";
const char* const PLAIN_MAPS =
    "55d0c0a00000-55d0c0a01000 r--p 00000000 08:01 99 /usr/bin/python3.11\n"
    "7f3a1c000000-7f3a1c200000 r-xp 00000000 08:01 98 /usr/lib/x86_64-linux-gnu/libc.so.6\n";

// 64 bits wide because products such as 5000 * MIB (5,242,880,000) do not fit in a 32-bit int.
const int64_t MIB = 1024 * 1024;

class Fixture : public testing::Test {
protected:
    void SetUp() override {
        // Clears processes and cgroups left by the previous test, then recreates /proc so that it
        // can be listed even when a test adds no process. Files directly under g_base, apart from
        // pods.json, are kept.
        fs::remove_all(host("/"));
        fs::create_directories(host("/proc"));
        fs::remove(g_base + "/pods.json");
    }

    // Lays the files of one process. The jvm flag decides only the maps, independently of comm, so
    // a test can build a process that passes one half of the Java check and fails the other.
    // rss_kb is the VmRSS value by which the top process is chosen.
    static void process(int pid, const std::string& comm, bool jvm, int64_t rss_kb = 1000) {
        const std::string dir = host("/proc/" + std::to_string(pid));
        write_file(dir + "/comm", comm + "\n");
        write_file(dir + "/maps", jvm ? JVM_MAPS : PLAIN_MAPS);
        write_file(dir + "/status", "Name:\t" + comm + "\nVmRSS:\t" + std::to_string(rss_kb) +
                                        " kB\nRssAnon:\t1 kB\nRssFile:\t1 kB\n");
    }

    // A memory cgroup below the memory root of the given version.
    static void cgroup(bool v1, const std::string& rel, int64_t usage, const std::string& limit, int64_t rss,
                       int64_t inactive_file, const std::vector<int>& procs = {}) {
        // Version 1 keeps memory cgroups below their own memory directory, version 2 below the
        // common root. The file names and the keys in memory.stat differ as well, so the same
        // arguments produce two layouts.
        const std::string root = v1 ? host("/sys/fs/cgroup/memory") : host("/sys/fs/cgroup");
        const std::string dir = root + rel;
        write_file(dir + (v1 ? "/memory.usage_in_bytes" : "/memory.current"), std::to_string(usage) + "\n");
        write_file(dir + (v1 ? "/memory.limit_in_bytes" : "/memory.max"), limit + "\n");
        // Version 1 carries the value in total_rss, with the plain rss line fixed at 1 to keep the
        // two keys apart. Version 2 has it under anon.
        std::ostringstream stat;
        if (v1)
            stat << "rss 1\ntotal_rss " << rss << "\ntotal_inactive_file " << inactive_file << "\n";
        else
            stat << "anon " << rss << "\nfile 5\ninactive_file " << inactive_file << "\n";
        write_file(dir + "/memory.stat", stat.str());
        std::ostringstream p;
        // One pid per line, as the kernel writes it; an empty list leaves an empty file, which
        // stands for a cgroup without processes.
        for (int pid : procs) p << pid << "\n";
        write_file(dir + "/cgroup.procs", p.str());
    }

    // This file exists only at the root of a version 2 hierarchy and marks the fixture as such. A
    // test for version 1 must leave it out.
    static void cgroup_v2_host() { write_file(host("/sys/fs/cgroup/cgroup.controllers"), "cpu memory pids\n"); }

    static void pods(const nlohmann::json& doc) { write_file(g_base + "/pods.json", doc.dump()); }

    // Pod "web" with two containers: "sidecar" (whose cgroup may be missing) and "app".
    static void web_pod(std::optional<std::string> pod_ip = std::nullopt) {
        nlohmann::json pod = {{"Id", "0f1e"}, {"Uid", "u-1"}, {"Name", "web-7d9f"}, {"Namespace", "prod"},
                              {"CgroupParent", "/kubepods.slice/pod-web"}};
        if (pod_ip) pod["PodIp"] = *pod_ip;
        // The containers form a list under the pod's name, with sidecar ahead of app, so a lookup
        // meets sidecar first. Pids 1 and 2 match no fixture process: a test that finds 78 must
        // have got it from cgroup.procs.
        pods({{"pods", {{"web", pod}}},
              {"containers",
               {{"web",
                 {{{"ContainerName", "sidecar"}, {"ContainerCgroup", "/kubepods.slice/pod-web/sidecar"}, {"Pid", 1}},
                  {{"ContainerName", "app"}, {"ContainerCgroup", "/kubepods.slice/pod-web/app"}, {"Pid", 2}}}}}}});
    }

    // Returns the application without running it, so a test can still replace meminfo_path or
    // self_executable_path. What the parser prints goes to local streams and is dropped.
    static VorlanApp app(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        return VorlanApp(parse_command_line(args, out, err));
    }

    // Runs f and expects it to end in RunExit with exactly this status and message; an empty
    // message is compared too. Any other exception passes through and fails the test in
    // GoogleTest.
    template <typename F>
    static void expect_exit(F&& f, int status, const std::string& message) {
        try {
            f();
            ADD_FAILURE() << "no exit, expected: " << message;
        } catch (const RunExit& e) {
            EXPECT_EQ(e.status(), status) << e.what();
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
};

}  // namespace

TEST_F(Fixture, JavaProcessNeedsLibjvmAndJavaInComm) {
    // Pids 101 and 102 each meet one of the two conditions and are rejected. 104 shows that comm
    // need not equal "java", 105 that trailing blanks do no harm. Pids 0 and -3 give false,
    // whereas a missing positive pid ends the run, as the next test shows.
    process(100, "java", true);
    process(101, "java", false);  // comm alone is not enough
    process(102, "python3", true);
    process(103, "Java", true);  // case matters
    process(104, "javaagent-run", true);
    write_file(host("/proc/105/comm"), "java  \t\n");
    write_file(host("/proc/105/maps"), JVM_MAPS);
    const std::pair<int, bool> cases[] = {{100, true},  {101, false}, {102, false}, {103, false},
                                          {104, true},  {105, true},  {0, false},   {-3, false}};
    for (auto [pid, java] : cases) EXPECT_EQ(check_is_java_process(pid), java) << pid;
}

TEST_F(Fixture, UnreadableMapsOrCommEndsTheRun) {
    expect_exit([] { check_is_java_process(4711); }, 1, "");  // no such process
    // With maps in place the check gets past the first file, so this case covers the failure to
    // read comm.
    write_file(host("/proc/4712/maps"), JVM_MAPS);
    expect_exit([] { check_is_java_process(4712); }, 1, "");  // maps without comm
}

TEST_F(Fixture, TopJavaProcessIsTheLargestJvm) {
    // The two processes with 99999 kB each fail one half of the Java check, so choosing by size
    // alone would give a wrong pid. Among the real JVMs 9000 beats 5000, hence 20.
    process(10, "java", true, 5000);
    process(20, "java", true, 9000);
    process(30, "java", false, 99999);   // not a JVM
    process(40, "python3", true, 99999);  // not java
    fs::create_directories(host("/proc/50"));  // ended after it was listed: skipped, not fatal
    // A name in /proc that is not a number must be passed over.
    fs::create_directories(host("/proc/self"));
    EXPECT_EQ(find_top_java_process(), 20);

    // Now only the rejected processes and the empty directory remain, and the answer is no pid
    // instead of the largest non-JVM.
    fs::remove_all(host("/proc/10"));
    fs::remove_all(host("/proc/20"));
    EXPECT_EQ(find_top_java_process(), std::nullopt);
}

TEST_F(Fixture, EqualRssKeepsListingOrder) {
    for (int pid : {311, 312, 313, 314}) process(pid, "java", true, 7000);
    process(315, "java", true, 6999);
    std::vector<int> listed;
    // readdir() promises no order by pid, so the expected winner is taken from a listing of the
    // same, unchanged directory. SetUp emptied /proc, so names without a leading dot are the pids
    // above and std::stoi can parse them.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(host("/proc").c_str()), ::closedir);
    while (dirent* e = ::readdir(dir.get()))
        if (e->d_name[0] != '.') listed.push_back(std::stoi(e->d_name));
    // 315 is smaller by 1 kB and cannot win, yet may be listed first. For a listing of 315, 313,
    // 311 the expected answer is 313.
    listed.erase(std::remove(listed.begin(), listed.end(), 315), listed.end());
    EXPECT_EQ(find_top_java_process(), listed.front());
}

TEST_F(Fixture, PodLookupFindsTheFirstJavaProcessOfItsContainers) {
    for (bool v1 : {false, true}) {
        SCOPED_TRACE(v1 ? "cgroup v1" : "cgroup v2");
        // Starts the second pass from an empty tree. Otherwise cgroup.controllers from the version
        // 2 pass would remain and the version 1 pass would not test version 1.
        SetUp();
        if (!v1) cgroup_v2_host();
        web_pod("10.1.2.3");
        process(77, "sh", false);
        process(78, "java", true);
        process(79, "java", true);
        // sidecar's cgroup is missing; app lists a non-Java pid, a blank line, then two JVMs.
        cgroup(v1, "/kubepods.slice/pod-web", 0, "max", 0, 0);
        cgroup(v1, "/kubepods.slice/pod-web/app", 0, "max", 0, 0);
        // Replaces the cgroup.procs that cgroup() has just written, since that helper cannot
        // produce blank lines or padding. "  78 " must still be read as 78, and 79 loses only
        // because it comes later.
        write_file((v1 ? host("/sys/fs/cgroup/memory") : host("/sys/fs/cgroup")) +
                       "/kubepods.slice/pod-web/app/cgroup.procs",
                   "77\n\n  78 \n79\n");
        VorlanApp a = app({"--pod", "web"});
        EXPECT_EQ(a.get_java_process_of_pod("web"), 78);
        // The cgroup paths in the results are complete, with ROOT_DIR and the root of the cgroup
        // version in front of the path from the pod record.
        const std::string root = v1 ? host("/sys/fs/cgroup/memory") : host("/sys/fs/cgroup");
        ASSERT_TRUE(a.target_pod_info && a.target_con_info);
        EXPECT_EQ(a.target_pod_info->name, "web-7d9f");
        EXPECT_EQ(a.target_pod_info->cgroup, root + "/kubepods.slice/pod-web");
        EXPECT_EQ(a.target_pod_info->ip, "10.1.2.3");
        EXPECT_EQ(a.target_con_info->name, "app");
        EXPECT_EQ(a.target_con_info->cgroup, root + "/kubepods.slice/pod-web/app");
    }
}

TEST_F(Fixture, PodWithoutCgroupOrWithoutJava) {
    cgroup_v2_host();
    web_pod();
    VorlanApp missing = app({"--pod", "web"});
    // The pod record exists but no cgroup directory was laid, so the lookup stops before it fills
    // in target_pod_info.
    EXPECT_EQ(missing.get_java_process_of_pod("web"), std::nullopt);  // pod cgroup path missing
    EXPECT_FALSE(missing.target_pod_info);

    process(77, "sh", false);
    cgroup(false, "/kubepods.slice/pod-web", 0, "max", 0, 0);
    // Pid 4711 is listed but has no /proc entry. The lookup skips it, although
    // check_is_java_process(4711) called directly ends the run.
    cgroup(false, "/kubepods.slice/pod-web/app", 0, "max", 0, 0, {77, 4711 /* gone */});
    VorlanApp no_java = app({"--pod", "web"});
    EXPECT_EQ(no_java.get_java_process_of_pod("web"), std::nullopt);
    ASSERT_TRUE(no_java.target_pod_info);
    EXPECT_EQ(no_java.target_pod_info->ip, "127.0.0.1");
    // The pod is described as soon as its cgroup is found, the container only when a Java process
    // is found in it.
    EXPECT_FALSE(no_java.target_con_info);
    EXPECT_EQ(no_java.get_java_process_of_pod(""), std::nullopt);
}

TEST_F(Fixture, PodMemoryAndTheProfilingBudget) {
    cgroup_v2_host();
    web_pod();
    process(78, "java", true);
    // The working set is usage less inactive file pages: 900 - 100 = 800 MiB for the pod here, and
    // 800 - 50 = 750 MiB for the container below.
    cgroup(false, "/kubepods.slice/pod-web", 900 * MIB, "max", 600 * MIB, 100 * MIB);
    struct Case {
        std::string limit;
        int64_t rss;
        bool enough;
    };
    // The budget is the limit less rss and must reach 300 MiB: 1000 - 700 = 300 passes, one byte
    // more of rss fails. Usage is 800 MiB throughout and would leave only 200, so the passing case
    // also shows that rss is what counts.
    const Case cases[] = {
        {"max", 5000 * MIB, true},                           // no limit always passes
        {std::to_string(1000 * MIB), 700 * MIB, true},       // exactly 300 MiB left
        {std::to_string(1000 * MIB), 700 * MIB + 1, false},  // one byte short
    };
    for (const auto& c : cases) {
        cgroup(false, "/kubepods.slice/pod-web/app", 800 * MIB, c.limit, c.rss, 50 * MIB, {78});
        VorlanApp a = app({"--pod", "web"});
        ASSERT_EQ(a.get_java_process_of_pod("web"), 78);
        a.meminfo_path = g_base + "/no-meminfo";  // the host's memory is not consulted with a pod
        EXPECT_EQ(a.check_enough_memory(), c.enough) << c.limit;
        auto [pod, con] = a.get_pod_meminfo();
        EXPECT_EQ(pod.name, "web-7d9f");
        EXPECT_EQ(pod.rss, 600 * MIB);
        EXPECT_EQ(pod.working_set, 800 * MIB);
        // A limit of "max" is reported as this constant.
        EXPECT_EQ(pod.limit, CGROUP_NO_LIMIT);
        EXPECT_EQ(con.name, "app");
        EXPECT_EQ(con.working_set, 750 * MIB);
    }
    VorlanApp a = app({"--pod", "web"});
    ASSERT_EQ(a.get_java_process_of_pod("web"), 78);
    // Removed after the lookup, so the container is already chosen when its statistics turn out to
    // be unreadable. That must surface as an error, not as enough memory.
    fs::remove(host("/sys/fs/cgroup/kubepods.slice/pod-web/app/memory.stat"));
    EXPECT_THROW(a.check_enough_memory(), std::runtime_error);
}

TEST_F(Fixture, DispatchEndings) {
    process(200, "java", true);
    process(201, "sleep", false);
    write_file(g_base + "/meminfo-big", "MemAvailable: 8000000 kB\n");
    write_file(g_base + "/meminfo-small", "MemAvailable: 1000 kB\n");
    struct Case {
        std::vector<std::string> args;
        const char* meminfo;
        int status;
        std::string message;
    };
    // A pid of 0 and an empty pod name count as no target. A process that is not Java ends with 0,
    // the other endings with 1. Upload modes are compared with case, so "OFF" is refused.
    const Case cases[] = {
        {{}, "big", 1, "Please specify the PID or Pod"},
        {{"--malloc-trim"}, "big", 1, "Please specify the PID or Pod"},
        {{"-p", "0"}, "big", 1, "Please specify the PID or Pod"},
        {{"--pod", ""}, "big", 1, "Please specify the PID or Pod"},
        {{"-p", "201"}, "big", 0, "Process is not Java process！Please specify Java process'pid"},
        {{"-p", "201", "-c"}, "big", 0, "Process is not Java process！Please specify Java process'pid"},
        {{"-p", "200", "-c"}, "small", 1, "Not enough memory to inject zev agent"},
        {{"-p", "200", "-c", "--jfr-upload-mode", "oss-block"}, "big", 1, "Invalid upload mode: oss-block"},
        {{"-p", "200", "-l", "--jfr-upload-mode", "OFF"}, "big", 1, "Invalid upload mode: OFF"},
    };
    for (const auto& c : cases) {
        VorlanApp a = app(c.args);
        a.meminfo_path = g_base + "/meminfo-" + c.meminfo;
        expect_exit([&] { a.run(); }, c.status, c.message);
    }
    // No profiling kind: the run ends after target selection, --graph-after-profiling or not.
    for (auto args : {std::vector<std::string>{"-p", "200"}, {"-p", "200", "--graph-after-profiling", "-e"}}) {
        VorlanApp a = app(args);
        EXPECT_EQ(a.run(), 0);
    }
}

TEST_F(Fixture, PodAndPidTogether) {
    cgroup_v2_host();
    web_pod();
    process(78, "java", true);
    process(200, "java", true);
    cgroup(false, "/kubepods.slice/pod-web", 0, "max", 0, 0);
    // The limit of 400 MiB less 200 MiB of rss leaves 200 MiB, below the 300 MiB a run with
    // profiling needs.
    cgroup(false, "/kubepods.slice/pod-web/app", 0, std::to_string(400 * MIB), 200 * MIB, 0, {78});
    // The pod is looked up and described; --pid then names the target. The budget is the
    // container's (100 MiB left), not the host's.
    VorlanApp a = app({"--pod", "web", "--pid", "200", "-c"});
    // No such file exists, so the expected message can only come from the container's figures.
    a.meminfo_path = g_base + "/none";
    expect_exit([&] { a.run(); }, 1, "Not enough memory to inject zev agent");
    ASSERT_TRUE(a.target_pod_info && a.target_con_info);
    EXPECT_EQ(a.target_pod_info->name, "web-7d9f");
    EXPECT_EQ(a.target_con_info->name, "app");
    // --pid overrides even a non-Java answer.
    process(201, "sleep", false);
    // The pod lookup alone would answer 78, a JVM. The ending for a non-Java process proves that
    // 201 was used.
    VorlanApp b = app({"--pod", "web", "--pid", "201"});
    expect_exit([&] { b.run(); }, 0, "Process is not Java process！Please specify Java process'pid");
}

TEST_F(Fixture, PodEndingsThroughTheWholeRun) {
    cgroup_v2_host();
    web_pod();
    process(77, "sh", false);
    cgroup(false, "/kubepods.slice/pod-web", 0, "max", 0, 0);
    cgroup(false, "/kubepods.slice/pod-web/app", 0, "max", 0, 0, {77});
    // No Java process in a known pod ends with 0; an unknown pod ends in the container lookup
    // with 1; a pod that has containers but no pod record ends with 0.
    EXPECT_EQ(run_vorlan({"--pod", "web"}), 0);
    // run_vorlan() turns the endings into a return value, so statuses are compared here instead of
    // catching RunExit.
    EXPECT_EQ(run_vorlan({"--pod", "nosuchpod"}), 1);
    // This replaces the pod document, so the cases that need the "web" record have to come before
    // it.
    pods({{"pods", nlohmann::json::object()},
          {"containers", {{"web", {{{"ContainerName", "app"}, {"ContainerCgroup", "/x"}}}}}}});
    EXPECT_EQ(run_vorlan({"--pod", "web"}), 0);
}

TEST_F(Fixture, ProfilingInModeOffStartsTheBackgroundCopy) {
    cgroup_v2_host();
    web_pod();
    process(78, "java", true);
    cgroup(false, "/kubepods.slice/pod-web", 0, "max", 0, 0);
    // With no limit the memory check passes whatever the rss, so the run gets as far as starting
    // the copy.
    cgroup(false, "/kubepods.slice/pod-web/app", 0, "max", 900 * MIB, 0, {78});
    std::filesystem::create_directories(host("/proc/78/root"));  // where an earlier run's store directory would be
    // The profiling agent's files, looked for before the copy is started.
    for (const char* name : {"halvern.jar", "collector", "configuration.toml"})
        write_file(g_base + "/work/tools/java_packages/" + name, "");
    // Takes the place of the executable and writes its arguments one per line. It fills record.tmp
    // and then renames it, so the polling loop below cannot read a half-written record.
    const std::string recorder = g_base + "/recorder.sh";
    write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + g_base + "/record.tmp\"\nmv \"" + g_base +
                             "/record.tmp\" \"" + g_base + "/record\"\n");
    ::chmod(recorder.c_str(), 0755);
    VorlanApp a = app({"--pod", "web", "-n", "--duration", "30", "--bucket", "b"});
    a.self_executable_path = recorder;
    // run() returns without waiting for the copy, which is why the record has to be polled for.
    EXPECT_EQ(a.run(), 0);
    std::string record;
    // Waits at most 100 times 50 ms, about 5 s, and stops as soon as the record has content.
    for (int i = 0; i < 100 && record.empty(); ++i) {
        std::ifstream in(g_base + "/record");
        if (in) record.assign(std::istreambuf_iterator<char>(in), {});
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The copy gets the pid found in the pod, not the pod's name, so it need not repeat the
    // lookup. Store path and upload mode were not given and appear with their defaults; --bucket
    // is not handed on.
    EXPECT_EQ(record,
              "--pid\n78\n--duration\n30\n--store-path\n/tmp/quenlo/java-profiler\n--jfr-upload-mode\noff\n"
              "--background-process\n--native\n");
}
