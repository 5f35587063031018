// The agent client against live JDK 17 JVMs running the stand-in agent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "common/arthas_agent.h"
#include "common/netns_runner.h"
#include "common/proc_utils.h"
#include "tests/arthas_client/live_support.h"
#include "vorlan/arthas/agent_attachment.h"
#include "vorlan/arthas/arthas_client.h"

namespace fs = std::filesystem;
using namespace livetest;
using vorlan::Arthas;
using vorlan::ArthasError;

#define REQUIRE_LIVE()                                                  \
    if (auto missing = livetest::missing_prerequisite()) GTEST_SKIP() << *missing

namespace {

constexpr int NOBODY = 65534;
constexpr int64_t MIB = 1024 * 1024;

struct stat stat_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("no " + path);
    return st;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool http_port_closed(const std::string& port) {
    for (int i = 0; i < 50; ++i) {
        try {
            common::arthas::post_agent_api(port, std::nullopt, common::arthas::exec_body("exec", "version"), 1, false);
        } catch (const common::arthas::AgentHttpError&) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool fd_links_mention(pid_t pid, const std::string& text) {
    for (const auto& link : common::arthas::fd_link_targets(pid)) {
        if (link.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// The own agent in the tool's network namespace: deployed for a JVM of another user, loaded,
// queried over HTTP with this run's credentials and through jattach, stopped and removed.
TEST(ArthasLive, OwnAgentLifecycleOverHttp) {
    REQUIRE_LIVE();
    const std::string port = std::to_string(free_port());
    ToolsDir tools("arthas.httpPort=" + port + "\narthas.telnetPort=-1\n", /*extras=*/true);
    LiveJvm jvm({.uid = NOBODY, .jvm_options = {"-Xmx128m", "-XX:+UseG1GC", "-XX:NativeMemoryTracking=summary"}});

    Arthas client(jvm.pid());
    EXPECT_FALSE(client.reusing());
    EXPECT_TRUE(client.ns_diff());
    EXPECT_EQ(client.arthas_port(), port);
    EXPECT_TRUE(client.has_auth_header());

    // Deployed inside the target's root, handed to its user; only agent files and sub-directories.
    const std::string store = client.store_agent_path();
    EXPECT_EQ(client.agent_jar_path(), "/tmp/quenlo/vorlan/" + std::to_string(jvm.pid()) + "/arthas-agent.jar");
    for (const char* name : {"", "/arthas-agent.jar", "/arthas-agent-native.so", "/arthas.properties",
                             "/logback.xml", "/lib", "/lib/inner.txt"}) {
        EXPECT_EQ(stat_of(store + name).st_uid, static_cast<uid_t>(NOBODY)) << name;
    }
    EXPECT_FALSE(fs::exists(store + "/notes.txt"));
    EXPECT_FALSE(fs::exists(store + "/jattach-" + common::get_arch()));
    // The run's password sits in a file only the JVM's user can read.
    EXPECT_EQ(stat_of(store + "/arthas.properties").st_mode & 0777, 0600u);
    const std::string props = read_text(store + "/arthas.properties");
    EXPECT_NE(props.find("arthas.httpPort=" + port), std::string::npos);
    EXPECT_NE(props.find("arthas.password="), std::string::npos);

    client.load_arthas_agent();
    auto anonymous =
        common::arthas::post_agent_api(port, std::nullopt, common::arthas::exec_body("exec", "version"), 5, false);
    EXPECT_EQ(anonymous.status, 401);

    auto memory = client.get_jvm_memory();
    EXPECT_EQ(memory.begin().key(), "heap");
    EXPECT_EQ(memory["heap"]["max"], 128 * MIB);
    EXPECT_GT(memory["heap"]["used"].get<int64_t>(), 0);
    EXPECT_TRUE(memory["nonheap"].contains("metaspace"));
    EXPECT_TRUE(memory["buffer_pool"].contains("direct"));
    EXPECT_GT(memory["jvmUsedTotal"].get<int64_t>(), memory["heap"]["used"].get<int64_t>());

    auto loaders = client.get_class_loader_info();
    ASSERT_FALSE(loaders.empty());
    EXPECT_EQ(loaders[0].class_loader_name, "BootstrapClassLoader");
    EXPECT_GT(loaders[0].loaded_count.get<int64_t>(), 100);
    EXPECT_GT(client.get_mallinfo().at("arena"), 0);
    EXPECT_TRUE(client.malloc_trim());

    auto flags = client.get_jvm_flags();
    EXPECT_NE(std::find(flags.begin(), flags.end(), std::pair<std::string, std::string>{"MaxHeapSize", "134217728"}),
              flags.end());
    auto areas = client.get_heap_vma_addr();
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas.begin()->second, "heap");
    auto histogram = client.get_heap_instances_memory(5);
    ASSERT_TRUE(histogram);
    EXPECT_EQ(histogram->instance_data.size(), 5u);
    EXPECT_GT(histogram->total_bytes, 0);
    auto nmt = client.get_nmt_info();
    EXPECT_EQ(nmt.mode, "summary");
    EXPECT_NE(nmt.text.find("Native Memory Tracking"), std::string::npos);

    client.dattach_arthas_agent();
    EXPECT_TRUE(http_port_closed(port));
    client.remove_store_dir();
    EXPECT_FALSE(fs::exists(store));
    EXPECT_TRUE(jvm.alive());
}

// The same queries on a JDK 25 JVM, in a network namespace of its own.
TEST(ArthasLive, OwnAgentOnJdk25) {
    REQUIRE_LIVE();
    auto home = testsupport::jdk25_home();
    if (!home) GTEST_SKIP() << "no JDK 25 under /usr/lib/jvm";
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.own_netns = true,
                 .jvm_options = {"-Xmx96m", "-XX:+UseParallelGC", "-XX:NativeMemoryTracking=detail"},
                 .java = *home + "/bin/java"});
    Arthas client(jvm.pid());
    client.load_arthas_agent();
    // Parallel GC leaves one survivor space out of the heap's maximum.
    const int64_t heap_max = client.get_jvm_memory()["heap"]["max"];
    EXPECT_GT(heap_max, 80 * MIB);
    EXPECT_LE(heap_max, 96 * MIB);
    auto areas = client.get_heap_vma_addr();
    std::vector<std::string> kinds;
    for (const auto& [start, kind] : areas) kinds.push_back(kind);
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"PSYoungGen", "ParOldGen"}));
    auto flags = vorlan::to_json(client.get_jvm_flags());
    EXPECT_EQ(flags["UseParallelGC"], "true");
    EXPECT_EQ(flags["MaxHeapSize"], std::to_string(96 * MIB));
    auto histogram = client.get_heap_instances_memory();
    ASSERT_TRUE(histogram);
    EXPECT_EQ(histogram->instance_data.size(), 10u);
    EXPECT_EQ(client.get_nmt_info().mode, "detail");
    EXPECT_TRUE(client.malloc_trim());
    client.dattach_arthas_agent();
    client.remove_store_dir();
}

// A container-like JVM (own network and pid namespaces, pid 1 inside) running the user's agent
// with its HTTP server off: reused over telnet through the namespace child, without credentials,
// and left running.
TEST(ArthasLive, ReusesTelnetOnlyAgentInAnotherNamespace) {
    REQUIRE_LIVE();
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.own_netns = true, .jvm_options = {"-Xmx96m"}, .program = {"Sample", "--direct-mb", "3"}});
    const std::string user_jar = load_user_agent(jvm.pid(), "arthas.httpPort=-1\narthas.telnetPort=3658\n");
    const std::string before = read_text("/proc/self/ns/net");

    Arthas client(jvm.pid());
    EXPECT_TRUE(client.reusing());
    EXPECT_EQ(client.exist_arthas_path(), user_jar);
    EXPECT_FALSE(client.ns_diff());
    EXPECT_FALSE(client.arthas_port());
    EXPECT_EQ(client.arthas_telnet_port(), "3658");
    EXPECT_FALSE(client.has_auth_header());

    client.load_arthas_agent();  // nothing to load
    auto memory = client.get_jvm_memory();
    EXPECT_EQ(memory.begin().key(), "buffer_pool");
    EXPECT_EQ(memory["heap"]["max"], 96 * MIB);
    EXPECT_EQ(memory["buffer_pool"]["direct"]["used"], 3 * MIB);
    auto loaders = client.get_class_loader_info();
    ASSERT_FALSE(loaders.empty());
    EXPECT_EQ(loaders[0].class_loader_name, "BootstrapClassLoader");
    EXPECT_TRUE(client.malloc_trim());
    EXPECT_FALSE(client.get_mallinfo().empty());

    client.dattach_arthas_agent();
    client.remove_store_dir();
    EXPECT_FALSE(fs::exists(client.store_agent_path()));
    EXPECT_FALSE(fd_links_mention(jvm.pid(), "/tmp/quenlo/vorlan/"));  // our jar was never loaded
    auto still = common::telnet_request_in_netns(jvm.pid(), "version", "127.0.0.1", "3658", 10);
    EXPECT_EQ(still.code, "Success");
    EXPECT_EQ(read_text("/proc/self/ns/net"), before);
}

// The own agent in another network namespace, without arthas.properties: the default port, this
// run's credentials, every request through the namespace child.
TEST(ArthasLive, OwnAgentInAnotherNamespaceWithoutProperties) {
    REQUIRE_LIVE();
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.own_netns = true, .jvm_options = {"-Xmx64m"}});

    Arthas client(jvm.pid());
    EXPECT_FALSE(client.reusing());
    EXPECT_FALSE(client.ns_diff());
    EXPECT_EQ(client.arthas_port(), "8563");
    EXPECT_TRUE(client.has_auth_header());
    client.load_arthas_agent();
    EXPECT_EQ(client.get_jvm_memory()["heap"]["max"], 64 * MIB);
    auto anonymous = [&] {
        try {
            return common::send_request_in_netns(jvm.pid(), "8563", std::nullopt,
                                                 common::arthas::exec_body("exec", "version"), 10)
                .value("state", "");
        } catch (const common::NetnsError&) {
            return std::string("refused");
        }
    }();
    EXPECT_NE(anonymous, "SUCCEEDED");
    client.dattach_arthas_agent();
    client.remove_store_dir();
    EXPECT_FALSE(fs::exists(client.store_agent_path()));
}

// A user's agent whose log shows the HTTP server on 8563 is not reused: the client settles on its
// own agent with the default ports.
TEST(ArthasLive, LoadedAgentOnDefaultHttpPortIsNotReused) {
    REQUIRE_LIVE();
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.own_netns = true, .jvm_options = {"-Xmx64m"}});
    load_user_agent(jvm.pid(), "arthas.httpPort=8563\narthas.telnetPort=3658\n");

    Arthas client(jvm.pid());
    EXPECT_FALSE(client.reusing());
    EXPECT_FALSE(client.exist_arthas_path());
    EXPECT_EQ(client.arthas_port(), "8563");
    EXPECT_EQ(client.arthas_telnet_port(), "3658");
    EXPECT_TRUE(client.has_auth_header());
    client.remove_store_dir();
}

// jattach's SIGQUIT would kill a JVM that neither catches it nor has its attach socket (with -Xrs
// alone JDK 17 opens the socket at start, so -Xrs is paired with no attach listener here): the
// client refuses instead.
TEST(ArthasLive, RefusesToAttachToJvmThatDoesNotCatchSigquit) {
    REQUIRE_LIVE();
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.jvm_options = {"-Xrs", "-XX:+DisableAttachMechanism", "-Xmx64m"}});
    Arthas client(jvm.pid());
    try {
        client.load_arthas_agent();
        FAIL() << "load went ahead";
    } catch (const ArthasError& e) {
        EXPECT_NE(std::string(e.what()).find("does not catch SIGQUIT"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(client.get_jvm_flags().empty());
    EXPECT_FALSE(client.get_heap_instances_memory());
    client.remove_store_dir();
    // A SIGQUIT would show when the JVM is stopped: under -Xrs it dies of that signal, not SIGTERM.
    EXPECT_TRUE(jvm.alive());
}

TEST(ArthasLive, MissingToolFiles) {
    REQUIRE_LIVE();
    LiveJvm jvm({.jvm_options = {"-Xmx64m"}});
    {
        ToolsDir tools(std::nullopt);
        fs::remove(tools.java_packages() + "/jattach-" + common::get_arch());
        EXPECT_THROW(
            try { Arthas client(jvm.pid()); } catch (const ArthasError& e) {
                EXPECT_STREQ(e.what(), "jattach not exists");
                throw;
            },
            ArthasError);
    }
    {
        ToolsDir tools(std::nullopt);
        fs::remove(tools.java_packages() + "/arthas-agent.jar");
        EXPECT_THROW(
            try { Arthas client(jvm.pid()); } catch (const ArthasError& e) {
                EXPECT_STREQ(e.what(), "arthas-agent.jar not exists");
                throw;
            },
            ArthasError);
    }
    testsupport::TempDir empty("quenlo-test-empty");
    setenv("TARVIK_WORK_PATH", empty.path().c_str(), 1);
    try {
        Arthas client(jvm.pid());
        ADD_FAILURE() << "no failure";
    } catch (const ArthasError& e) {
        EXPECT_EQ(std::string(e.what()), empty.path() + "/tools/java_packages does not exist");
    }
    unsetenv("TARVIK_WORK_PATH");
    fs::remove_all("/proc/" + std::to_string(jvm.pid()) + "/root/tmp/quenlo/vorlan/" + std::to_string(jvm.pid()));
}

// Targets whose root holds links pointing out of it (a hostile container): the store directory
// and its files are created, handed over and removed inside that root only.
TEST(ArthasLive, StoreDirectoryStaysInsideTargetRoot) {
    REQUIRE_LIVE();
    ToolsDir tools(std::nullopt);
    testsupport::TempDir host("quenlo-test-host");  // stands for the host's own files
    const std::string sentinel = host / "sentinel";
    testsupport::write_file(sentinel, "host file\n");

    struct Case {
        const char* name;
        // Plants links in the root for the target pid; returns where the files should land.
        std::function<std::string(const std::string& root, const std::string& pid)> plant;
    };
    const Case cases[] = {
        {"tmp/quenlo -> /",
         [](const std::string& root, const std::string& pid) {
             fs::create_directories(root + "/tmp");
             fs::create_symlink("/", root + "/tmp/quenlo");
             return root + "/vorlan/" + pid;
         }},
        {"store directory -> /etc",
         [](const std::string& root, const std::string& pid) {
             fs::create_directories(root + "/tmp/quenlo/vorlan");
             fs::create_directories(root + "/etc");
             fs::create_symlink("/etc", root + "/tmp/quenlo/vorlan/" + pid);
             return root + "/tmp/quenlo/vorlan/" + pid;  // the link is replaced by a directory
         }},
        {"files -> a host file",
         [&sentinel](const std::string& root, const std::string& pid) {
             const std::string store = root + "/tmp/quenlo/vorlan/" + pid;
             fs::create_directories(store);
             fs::create_symlink(sentinel, store + "/arthas-agent.jar");
             fs::create_symlink(sentinel, store + "/arthas.properties");
             return store;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir root_dir("quenlo-test-root");
        const std::string root = root_dir.path();
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(build_dir() + "/bin/rooted_pause", root + "/rooted_pause");
        auto target = testsupport::ChildProcess::spawn(
            {"chroot", "--userspec=" + std::to_string(NOBODY) + ":" + std::to_string(NOBODY), root, "/rooted_pause"});
        const std::string pid = std::to_string(target.pid());
        // chroot changes root, then user, then execs: the program's own name shows all three done.
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return read_text("/proc/" + pid + "/comm") == "rooted_pause\n"; }, std::chrono::seconds(10)));
        ASSERT_EQ(fs::read_symlink("/proc/" + pid + "/root").string(), root);
        const std::string landing = c.plant(root, pid);

        Arthas client(target.pid());
        EXPECT_TRUE(fs::is_regular_file(landing + "/arthas-agent.jar"));
        EXPECT_EQ(stat_of(landing + "/arthas-agent.jar").st_uid, static_cast<uid_t>(NOBODY));
        EXPECT_NE(read_text(landing + "/arthas.properties").find("arthas.password="), std::string::npos);
        client.remove_store_dir();
        std::error_code ec;
        EXPECT_FALSE(fs::exists(landing, ec));

        EXPECT_EQ(read_text(sentinel), "host file\n");
        EXPECT_EQ(stat_of(sentinel).st_uid, 0u);
        EXPECT_FALSE(fs::exists("/vorlan/" + pid));
        EXPECT_FALSE(fs::exists("/etc/arthas-agent.jar"));
        EXPECT_FALSE(fs::exists(root + "/etc/arthas-agent.jar"));
        EXPECT_FALSE(fs::exists("/etc/arthas.properties"));
        EXPECT_TRUE(fs::exists("/etc/passwd"));
    }
}

namespace {

struct VorlanRun {
    int status = -1;
    std::string output;
};

// `prefix` runs vorlan under another program, such as setpriv.
VorlanRun run_vorlan_binary(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    testsupport::TempDir logs("quenlo-test-logs");
    testsupport::ChildProcess::Options options;
    options.capture_stderr = true;
    options.env = {{"TARVIK_VORLAN_LOG_DIR", logs.path()}, {"TARVIK_VORLAN_LOG_LEVEL", "INFO"}};
    std::vector<std::string> argv = prefix;
    argv.push_back(build_dir() + "/bin/vorlan");
    argv.insert(argv.end(), args.begin(), args.end());
    auto vorlan = testsupport::ChildProcess::spawn(argv, options);
    VorlanRun run;
    run.output = vorlan.read_all(std::chrono::seconds(180));
    auto status = vorlan.wait(std::chrono::seconds(10));
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    return run;
}

std::string agent_version_state(pid_t pid, const std::optional<std::string>& authorization) {
    try {
        return common::send_request_in_netns(pid, "8563", authorization, common::arthas::exec_body("exec", "version"),
                                             10)
            .value("state", "");
    } catch (const common::NetnsError& e) {
        return e.what();
    }
}

}  // namespace

// A user's agent serving on the default ports is used as it is and left running by both jobs;
// no second agent is loaded next to it.
TEST(VorlanUserAgent, AgentOnDefaultPortsStillAnswersAfterReportAndTrim) {
    REQUIRE_LIVE();
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.own_netns = true, .jvm_options = {"-Xmx64m"}});
    load_user_agent(jvm.pid(), "arthas.httpPort=8563\narthas.telnetPort=3658\n");
    const std::string pid = std::to_string(jvm.pid());

    auto report = run_vorlan_binary({"-p", pid, "-g"});
    EXPECT_EQ(report.status, 0) << report.output;
    EXPECT_EQ(agent_version_state(jvm.pid(), std::nullopt), "SUCCEEDED");

    auto trim = run_vorlan_binary({"--malloc-trim", "-p", pid});
    EXPECT_EQ(trim.status, 0) << trim.output;
    EXPECT_NE(trim.output.find("malloc_trim executed in pid"), std::string::npos) << trim.output;
    EXPECT_EQ(agent_version_state(jvm.pid(), std::nullopt), "SUCCEEDED");

    EXPECT_FALSE(fd_links_mention(jvm.pid(), "/tmp/quenlo/vorlan/"));  // our jar was never loaded
    EXPECT_FALSE(fs::exists("/proc/" + pid + "/root/tmp/quenlo/vorlan/" + pid));
    EXPECT_TRUE(jvm.alive());
}

// A user's agent with a password on the default HTTP port cannot be used: the run ends with an
// error naming the port, loads nothing and leaves that agent running.
TEST(VorlanUserAgent, PasswordProtectedAgentOnDefaultPortIsNamedAndLeftRunning) {
    REQUIRE_LIVE();
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.own_netns = true, .jvm_options = {"-Xmx64m"}});
    load_user_agent(jvm.pid(), "arthas.httpPort=8563\narthas.telnetPort=3658\narthas.username=ops\n"
                               "arthas.password=user-secret\n");
    const std::string pid = std::to_string(jvm.pid());

    auto report = run_vorlan_binary({"-p", pid, "-g"});
    EXPECT_EQ(report.status, 1) << report.output;
    EXPECT_NE(report.output.find("Error loading Arthas agent: ports 8563 and 3658 are taken in the network namespace "
                                 "of pid " +
                                 pid),
              std::string::npos)
        << report.output;
    EXPECT_EQ(agent_version_state(jvm.pid(), common::arthas::basic_authorization("ops", "user-secret")), "SUCCEEDED");
    EXPECT_FALSE(fd_links_mention(jvm.pid(), "/tmp/quenlo/vorlan/"));
    EXPECT_FALSE(fs::exists("/proc/" + pid + "/root/tmp/quenlo/vorlan/" + pid));
}

// A run that could not reach or load its agent leaves neither an agent nor files behind. Without
// CAP_SYS_ADMIN it cannot enter the JVM's network namespace, which is found out before jattach
// runs; without CAP_SETUID and CAP_SETGID jattach cannot take on the JVM's user.
TEST(VorlanRefusedAttach, LeavesNoAgentAndNoFiles) {
    REQUIRE_LIVE();
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.own_netns = true, .uid = NOBODY, .jvm_options = {"-Xmx64m"}});
    const std::string pid = std::to_string(jvm.pid());
    struct Case {
        std::string drop;
        std::string error;
    };
    for (const Case& c : {Case{"-sys_admin", "Error loading Arthas agent: cannot enter the network namespace of pid " +
                                                 pid + " to reach its agent"},
                          Case{"-setuid,-setgid", "Error loading Arthas agent: Failed to execute jattach"}}) {
        SCOPED_TRACE(c.drop);
        auto run = run_vorlan_binary({"-p", pid, "-g"}, {"/usr/bin/setpriv", "--inh-caps=" + c.drop,
                                                         "--bounding-set=" + c.drop, "--"});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
        EXPECT_FALSE(fd_links_mention(jvm.pid(), "/tmp/quenlo/vorlan/"));
        for (uint16_t port : {8563, 3658}) EXPECT_FALSE(common::arthas::port_listening(jvm.pid(), port)) << port;
        EXPECT_FALSE(fs::exists("/proc/" + pid + "/root/tmp/quenlo/vorlan/" + pid));
    }
    EXPECT_TRUE(jvm.alive());
}

// An own agent that loads but does not answer (its HTTP server off) is left in the JVM: the error
// says so and where its settings are, and its files are kept for it.
TEST(VorlanRefusedAttach, OwnAgentThatDoesNotAnswerIsNamedAndKeepsItsFiles) {
    REQUIRE_LIVE();
    ToolsDir tools("arthas.httpPort=-1\narthas.telnetPort=" + std::to_string(free_port()) + "\n");
    LiveJvm jvm({.jvm_options = {"-Xmx64m"}});
    const std::string pid = std::to_string(jvm.pid());
    const std::string dir = "/tmp/quenlo/vorlan/" + pid;
    {
        vorlan::AgentAttachment attachment(jvm.pid(), std::nullopt);
        try {
            attachment.load();
            ADD_FAILURE() << "the load did not fail";
        } catch (const ArthasError& e) {
            EXPECT_NE(std::string(e.what()).find("the arthas agent this run loaded into pid " + pid +
                                                 " does not answer"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("it stays loaded in the JVM, its ports and password in " + dir +
                                                 "/arthas.properties"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_TRUE(fs::exists("/proc/" + pid + "/root" + dir + "/arthas.properties"));
    EXPECT_TRUE(fd_links_mention(jvm.pid(), dir + "/"));
    fs::remove_all("/proc/" + pid + "/root" + dir);
}

// `vorlan --malloc-trim -p <pid>` end to end: a container-like JVM that freed 240 MiB of malloc'd
// native memory (still resident, cached by glibc) gets it trimmed by the agent in its process.
TEST(VorlanMallocTrim, LowersRssOfJvmThatFreedNativeMemory) {
    REQUIRE_LIVE();
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.own_netns = true,
                 .jvm_options = {"-Xmx64m"},
                 .classpath = build_dir() + "/testing/native_churn/classes",
                 .program = {"NativeChurn", "256"}});
    testsupport::TempDir logs("quenlo-test-logs");
    const long before_kb = testsupport::rss_kb(jvm.pid());

    testsupport::ChildProcess::Options options;
    options.capture_stderr = true;
    options.env = {{"TARVIK_VORLAN_LOG_DIR", logs.path()}, {"TARVIK_VORLAN_LOG_LEVEL", "INFO"}};
    auto vorlan = testsupport::ChildProcess::spawn(
        {build_dir() + "/bin/vorlan", "--malloc-trim", "-p", std::to_string(jvm.pid())}, options);
    const std::string out = vorlan.read_all(std::chrono::seconds(120));
    auto status = vorlan.wait(std::chrono::seconds(10));
    const long after_kb = testsupport::rss_kb(jvm.pid());
    std::printf("RSS of the JVM before --malloc-trim: %ld KB, after: %ld KB (%ld KB returned)\n", before_kb, after_kb,
                before_kb - after_kb);

    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
    EXPECT_NE(out.find("malloc_trim executed in pid"), std::string::npos) << out;
    EXPECT_LT(after_kb, before_kb - 150 * 1024);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(jvm.pid()) + "/root/tmp/quenlo/vorlan/" +
                            std::to_string(jvm.pid())));
    EXPECT_THROW(common::send_request_in_netns(jvm.pid(), "8563", std::nullopt,
                                               common::arthas::exec_body("exec", "version"), 5),
                 common::NetnsError);  // the own agent was stopped
    EXPECT_TRUE(jvm.alive());
}
