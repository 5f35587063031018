/*
 * Starts real JVMs in namespaces of their own and places agent files where a test or the JVM needs
 * them. missing_prerequisite tells whether the machine can do this at all. ToolsDir publishes its
 * directory through an environment variable while it exists, and LiveJvm returns from its
 * constructor only once the program has printed READY. From then on its pid_ is the JVM's pid as
 * seen from the test, which load_user_agent and the destructor use to reach the target's files
 * through /proc/<pid>/root.
 */
#include "tests/arthas_client/live_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/proc_utils.h"

namespace fs = std::filesystem;

namespace livetest {

std::string build_dir() {
    const char* b = std::getenv("PROJECT_BINARY_DIR");
    if (!b) throw std::runtime_error("PROJECT_BINARY_DIR is not set");
    return b;
}

namespace {

std::string agent_build_dir() { return build_dir() + "/testing/arthas_agent"; }

void copy_agent_files(const std::string& to) {
    fs::create_directories(to);
    for (const char* name : {"arthas-agent.jar", "arthas-agent-native.so"}) {
        fs::copy_file(agent_build_dir() + "/" + name, to + "/" + name, fs::copy_options::overwrite_existing);
    }
}

// Makes one literal word for sh. A single quote closes the string, is added escaped, and opens it
// again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

ToolsDir::ToolsDir(const std::optional<std::string>& properties, bool extras) : dir_("quenlo-test-tools") {
    java_packages_ = testsupport::make_tools_dir(dir_.path(), /*agent=*/true, properties);
    if (extras) {
        testsupport::write_file(java_packages_ + "/logback.xml", "<configuration/>\n");
        testsupport::write_file(java_packages_ + "/notes.txt", "not an agent file\n");
        testsupport::write_file(java_packages_ + "/lib/inner.txt", "inner\n");
    }
    // The variable belongs to the whole process, so only one ToolsDir should exist at a time: a
    // second replaces the value, and whichever goes first unsets it for both.
    setenv("TARVIK_WORK_PATH", dir_.path().c_str(), 1);
}

ToolsDir::~ToolsDir() { unsetenv("TARVIK_WORK_PATH"); }

// The lambda uses home_ while process_ is being initialised, so home_ must stay declared before
// process_ in the class.
LiveJvm::LiveJvm(const JvmSpec& spec) : home_("quenlo-test-home"), process_([&] {
    // With spec.uid the JVM runs as another user and still has to write here, for example its
    // fatal error file.
    chmod(home_.path().c_str(), 0777);
    std::string java = spec.java.empty() ? testsupport::java_bin() : spec.java;
    std::string cmd = "mount --bind " + quote(home_.path()) + " /root && ";
    // Like a container: its own /tmp, so that its attach socket /tmp/.java_pid1 is its own too.
    if (spec.own_netns) cmd += "mount -t tmpfs -o mode=1777 tmpfs /tmp && ip link set lo up && ";
    // exec replaces the shell, so no sh process stays between unshare and the JVM. The pid lookup
    // below relies on this.
    cmd += "exec ";
    if (spec.uid) {
        // Privileges are dropped only now, because the mounts before it need root.
        cmd += "setpriv --reuid=" + std::to_string(*spec.uid) + " --regid=" + std::to_string(*spec.uid) +
               " --clear-groups ";
    }
    // The fatal error file goes to the home, which the JVM sees as /root whatever its /tmp.
    cmd += quote(java) + " -Duser.home=/root -XX:ErrorFile=/root/hs_err_pid%p.log -XX:-CreateCoredumpOnCrash";
    for (const auto& o : spec.jvm_options) cmd += " " + quote(o);
    // The classes go with the home: a private /tmp would hide a build tree that lies below /tmp.
    std::filesystem::copy(spec.classpath.empty() ? testsupport::sample_classes_dir() : spec.classpath,
                          home_.path() + "/classes", std::filesystem::copy_options::recursive);
    cmd += " -cp /root/classes";
    std::vector<std::string> program = spec.program.empty() ? std::vector<std::string>{"Sample", "--exit-after", "300"}
                                                            : spec.program;
    for (const auto& p : program) cmd += " " + quote(p);
    std::vector<std::string> argv{"unshare", "-m"};
    // With -p the new pid namespace applies only to children, hence -f. unshare then stays as the
    // parent, and --kill-child ends the JVM if unshare dies.
    if (spec.own_netns) argv.insert(argv.end(), {"-n", "-p", "-f", "--kill-child=SIGKILL", "--mount-proc"});
    argv.insert(argv.end(), {"sh", "-c", cmd});
    return testsupport::ChildProcess::spawn(argv);
}()) {
    const bool reduced_signals =
        std::find(spec.jvm_options.begin(), spec.jvm_options.end(), "-Xrs") != spec.jvm_options.end();
    process_.check_jvm_ending(home_.path(), reduced_signals);
    // Throwing here skips ~LiveJvm, since the object is not complete, but process_ and home_ are
    // still destroyed.
    if (!process_.wait_for_line("READY", std::chrono::seconds(60))) {
        throw std::runtime_error("JVM did not get ready: " + process_.output());
    }
    pid_ = process_.pid();
    if (spec.own_netns) {
        // unshare forks the namespace's first process: the JVM, after sh exec'd it.
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        // If the file is missing or empty the read leaves -1, which the check below turns into an
        // error.
        pid_t child = -1;
        children >> child;
        if (child <= 0) throw std::runtime_error("no JVM below unshare");
        pid_ = child;
    }
}

LiveJvm::~LiveJvm() {
    // While the JVM still runs, its root is there to reach.
    const std::string pid = std::to_string(pid_);
    // With an error code, remove_all reports a vanished JVM or directory without throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all("/proc/" + pid + "/root/tmp/quenlo/teskel/" + pid, ec);
    fs::remove_all("/proc/" + pid + "/root" + user_agent_dir(pid_), ec);
}

bool LiveJvm::alive() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string pid, comm, state;
    // An exited process that has not been reaped still has a stat file, with state Z, and counts
    // as dead. The line reads like "4711 (java) S", so the name must be a single word.
    return stat >> pid >> comm >> state && state != "Z";
}

std::string user_agent_dir(pid_t pid) { return "/tmp/user-arthas-" + std::to_string(pid); }

std::string load_user_agent(pid_t pid, const std::string& properties) {
    const std::string in_target = user_agent_dir(pid);
    const std::string agent_dir = "/proc/" + std::to_string(pid) + "/root" + in_target;
    copy_agent_files(agent_dir);
    testsupport::write_file(agent_dir + "/arthas.properties", properties);
    // The JVM opens the jar itself, so it gets the path as seen inside its own mount namespace,
    // not the /proc path used for copying.
    auto child = testsupport::ChildProcess::spawn(
        {"jattach", std::to_string(pid), "load", "instrument", "false", in_target + "/arthas-agent.jar"});
    std::string out = child.read_all(std::chrono::seconds(60));
    if (out.find("return code: 0") == std::string::npos) throw std::runtime_error("user agent load failed: " + out);
    return in_target + "/arthas-agent.jar";
}

std::optional<std::string> missing_prerequisite() {
    if (access("/usr/bin/jattach", X_OK) != 0) return "jattach is not installed at /usr/bin/jattach";
    if (!fs::exists(agent_build_dir() + "/arthas-agent.jar")) return "the stand-in agent is not built";
    // Probed once per process and remembered, using the same kinds of namespace that own_netns
    // asks for. A probe that does not finish within ten seconds counts as a failure.
    static const bool namespaces = [] {
        auto probe = testsupport::ChildProcess::spawn({"unshare", "-m", "-n", "-p", "-f", "true"});
        auto status = probe.wait(std::chrono::seconds(10));
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }();
    if (!namespaces) return "cannot create mount, network and pid namespaces (unshare needs root)";
    return std::nullopt;
}

int free_port() { return testsupport::free_port(); }

}  // namespace livetest
