// The Kubernetes manifests under deploy/ give the tools what they rely on in a container: the
// node's processes, its root at the prefix ROOT_DIR names, the capabilities the image test runs
// with, a tools directory, credentials only from a Secret, a volume for the documents, limits.
// Each check is also run on a broken copy of the Job, so that none passes by finding nothing.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/run_cmd.h"

namespace fs = std::filesystem;

namespace {

const std::string DEPLOY_DIR = std::string(QUENLO_SOURCE_DIR) + "/deploy";
// The kinds that carry a pod template; workloads() passes over documents of any other kind.
const std::set<std::string> WORKLOAD_KINDS = {"Job", "DaemonSet", "Deployment", "StatefulSet", "CronJob"};
// Found by running the image against JVMs of root and of another user with one capability left out
// at a time; scripts/image-test.sh runs with the Job's list.
const std::set<std::string> CAPABILITIES = {"SYS_PTRACE", "SYS_ADMIN", "CHOWN", "DAC_OVERRIDE", "SETUID", "SETGID"};

// One YAML document with the name of its file for messages; a file with several documents gives
// several of these. Copying it copies a handle, so the copies share one YAML tree.
struct Manifest {
    std::string file;
    YAML::Node doc;
};

std::vector<Manifest> load_manifests() {
    std::vector<Manifest> all;
    std::vector<fs::path> files;
    // Reads only files ending in .yaml directly in this directory; subdirectories are not entered.
    for (const auto& e : fs::directory_iterator(DEPLOY_DIR))
        if (e.path().extension() == ".yaml") files.push_back(e.path());
    // directory_iterator has no defined order, so sorting keeps the order of the messages the same
    // from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        for (const auto& doc : YAML::LoadAllFromFile(f.string()))
            if (doc && doc.IsMap()) all.push_back({f.filename().string(), doc});
    return all;
}

// A CronJob wraps a Job, so its pod template lies one level deeper. The result is a handle into
// the workload's own tree and not a copy; the faults at the end rely on that to change a Job
// through it.
YAML::Node pod_spec(const YAML::Node& workload) {
    const std::string kind = workload["kind"].as<std::string>();
    if (kind == "CronJob") return workload["spec"]["jobTemplate"]["spec"]["template"]["spec"];
    return workload["spec"]["template"]["spec"];
}

// An entry that has only valueFrom gives the same empty string as a name that is not there, so
// callers treat empty as "no usable value".
std::string env_value(const YAML::Node& container, const std::string& name) {
    for (const auto& e : container["env"])
        if (e["name"].as<std::string>() == name && e["value"]) return e["value"].as<std::string>();
    return "";
}

// Both halves are needed: the mount says whether the container may write, the volume says what is
// behind it, such as a hostPath or an emptyDir.
struct MountedVolume {
    YAML::Node volume;
    YAML::Node mount;
};

// The volume mounted at path in the container, with its mount.
std::optional<MountedVolume> volume_at(const YAML::Node& spec, const YAML::Node& container,
                                            const std::string& path) {
    for (const auto& m : container["volumeMounts"]) {
        // The path has to be equal. A mount of a parent directory does not count, so a volume at
        // /opt/x is no answer for /opt/x/tools.
        if (m["mountPath"].as<std::string>() != path) continue;
        for (const auto& v : spec["volumes"])
            if (v["name"].as<std::string>() == m["name"].as<std::string>()) return MountedVolume{v, m};
    }
    // Also the result when a mount names a volume that the pod does not define.
    return std::nullopt;
}

// Kubernetes mounts a volume writable unless told otherwise, so a missing readOnly counts as
// false.
bool read_only(const YAML::Node& mount) { return mount["readOnly"] && mount["readOnly"].as<bool>(); }

// Looks for upper-case words anywhere in the name, so TARVIK_TESKEL_ACCESS_KEY_SECRET matches on
// KEY.
bool looks_like_credential(const std::string& name) {
    for (const char* word : {"KEY", "SECRET", "TOKEN", "PASSWORD"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

// Every -j path in the container's command line, as written there.
std::vector<std::string> document_paths(const YAML::Node& container) {
    // Every argument ends in a line feed, so a path at the end of one never runs into the next.
    // The option is recognised only when a blank follows it within the same string.
    std::string text;
    for (const char* key : {"command", "args"})
        for (const auto& a : container[key]) text += a.as<std::string>() + "\n";
    std::vector<std::string> paths;
    for (size_t at = text.find("-j "); at != std::string::npos; at = text.find("-j ", at + 3)) {
        // Skips blanks and an opening quote, and the path then ends at a blank, quote or line
        // feed: -j "$REPORTS/a.json" gives $REPORTS/a.json, with the variable left unexpanded.
        size_t begin = text.find_first_not_of(" \"", at + 3);
        size_t end = text.find_first_of(" \"\n", begin);
        paths.push_back(text.substr(begin, end - begin));
    }
    return paths;
}

// What is wrong with one workload; empty when nothing is.
std::vector<std::string> problems_of(const YAML::Node& workload) {
    // Problems are collected and not returned at the first one, so a single run shows everything
    // that is wrong with a workload.
    std::vector<std::string> found;
    auto problem = [&](const std::string& what) { found.push_back(what); };
    const YAML::Node spec = pod_spec(workload);
    if (!spec["hostPID"] || !spec["hostPID"].as<bool>()) problem("hostPID is not true");
    if (spec["hostNetwork"] && spec["hostNetwork"].as<bool>()) problem("on the node's network");
    // A DaemonSet places its pods on the nodes by itself, while a Job would run wherever the
    // scheduler puts it; so only a Job has to name its node.
    if (workload["kind"].as<std::string>() == "Job" && !spec["nodeName"]) problem("the Job names no node");
    if (!spec["containers"] || spec["containers"].size() == 0) problem("no container");
    for (const auto& c : spec["containers"]) {
        const std::string name = c["name"].as<std::string>();
        auto say = [&](const std::string& what) { problem(name + ": " + what); };

        const std::string root_dir = env_value(c, "ROOT_DIR");
        const auto root = volume_at(spec, c, root_dir);
        // The checks are chained so that one cause gives one message: whether the mount is
        // read-only is only asked once the host's "/" is known to be mounted there.
        if (root_dir.empty() || root_dir == "/") say("ROOT_DIR is not a prefix");
        else if (!root || !root->volume["hostPath"] || root->volume["hostPath"]["path"].as<std::string>() != "/")
            say("nothing mounts the host root at ROOT_DIR " + root_dir);
        else if (!read_only(root->mount)) say("the host root is mounted writable");

        const std::string work = env_value(c, "TARVIK_WORK_PATH");
        // The test for empty comes first, because an empty work path would otherwise turn into a
        // search for a mount at /tools.
        if (work.empty() || !volume_at(spec, c, work + "/tools")) say("no tools directory at TARVIK_WORK_PATH/tools");

        const YAML::Node security = c["securityContext"];
        if (security["privileged"] && security["privileged"].as<bool>()) say("privileged");
        const YAML::Node caps = security["capabilities"];
        std::set<std::string> drop, add;
        for (const auto& d : caps["drop"]) drop.insert(d.as<std::string>());
        for (const auto& a : caps["add"]) add.insert(a.as<std::string>());
        if (!drop.count("ALL")) say("capabilities are not dropped first");
        // The sets must be equal, so one capability too many is reported just like one missing.
        // Order and repeats in the manifest make no difference.
        if (add != CAPABILITIES) say("capabilities differ from the ones the tools need");

        for (const auto& e : c["env"]) {
            const std::string var = e["name"].as<std::string>();
            // Only secretKeyRef is accepted: a literal value is reported, and so is a valueFrom
            // that points to anything else.
            if (looks_like_credential(var) && !(e["valueFrom"] && e["valueFrom"]["secretKeyRef"]))
                say(var + " does not come from a Secret");
        }

        const YAML::Node limits = c["resources"]["limits"];
        if (!limits["cpu"] || !limits["memory"]) say("no cpu or memory limit");

        const std::vector<std::string> documents = document_paths(c);
        if (documents.empty()) say("writes no document");
        for (const auto& d : documents) {
            // Compared as literal text, since the path is still as written in the command. The
            // directory behind it comes from the value of REPORTS, which must itself be the mount
            // path of a volume.
            const std::string prefix = "$REPORTS/";
            const auto reports = volume_at(spec, c, env_value(c, "REPORTS"));
            // rfind with position 0 tests for "starts with". An emptyDir is refused because its
            // content goes away with the pod.
            if (d.rfind(prefix, 0) != 0 || !reports || read_only(reports->mount) || reports->volume["emptyDir"])
                say("document " + d + " is not written to a kept volume");
        }
    }
    return found;
}

std::vector<Manifest> workloads() {
    std::vector<Manifest> w;
    for (auto& m : load_manifests())
        if (WORKLOAD_KINDS.count(m.doc["kind"].as<std::string>())) w.push_back(m);
    return w;
}

TEST(DeployManifests, JobAndDaemonSetGiveTheToolsWhatTheyNeed) {
    const auto all = workloads();
    // Records which kinds the loop really saw. Without the check on them, a directory with no
    // workloads would pass.
    std::set<std::string> kinds;
    for (const auto& w : all) {
        kinds.insert(w.doc["kind"].as<std::string>());
        for (const auto& p : problems_of(w.doc)) ADD_FAILURE() << w.file << ": " << p;
    }
    EXPECT_TRUE(kinds.count("Job") && kinds.count("DaemonSet"));
}

// A manifest may declare a Secret, but even an empty data or stringData key fails the test.
TEST(DeployManifests, NoSecretIsWrittenOut) {
    for (const auto& m : load_manifests()) {
        if (m.doc["kind"].as<std::string>() != "Secret") continue;
        EXPECT_FALSE(m.doc["data"] || m.doc["stringData"]) << m.file << " holds a Secret's values";
    }
}

TEST(DeployManifests, EachCheckCatchesItsFault) {
    YAML::Node job;
    // Clone makes a deep copy, as plain assignment would only share the tree. If there are several
    // Jobs, the last one found is used.
    for (const auto& w : workloads())
        if (w.doc["kind"].as<std::string>() == "Job") job = YAML::Clone(w.doc);
    ASSERT_TRUE(job) << "no Job under deploy/";
    auto container = [](YAML::Node& j) { return pod_spec(j)["containers"][0]; };
    // Returns a handle to the entry inside j, so assigning to it changes the Job. For an unknown
    // name it returns a new node with no tie to j; the change then has no effect on the Job, and
    // the fault is reported as not caught.
    auto env = [&](YAML::Node& j, const std::string& name) -> YAML::Node {
        for (auto e : container(j)["env"])
            if (e["name"].as<std::string>() == name) return e;
        return YAML::Node();
    };
    const std::vector<std::pair<std::string, std::function<void(YAML::Node&)>>> faults = {
        {"hostPID off", [](YAML::Node& j) { pod_spec(j)["hostPID"] = false; }},
        {"node's network", [](YAML::Node& j) { pod_spec(j)["hostNetwork"] = true; }},
        {"no node", [](YAML::Node& j) { pod_spec(j).remove("nodeName"); }},
        {"ROOT_DIR elsewhere", [&](YAML::Node& j) { env(j, "ROOT_DIR")["value"] = "/rootfs"; }},
        {"host root writable", [&](YAML::Node& j) {
             for (auto m : container(j)["volumeMounts"])
                 if (m["mountPath"].as<std::string>() == env(j, "ROOT_DIR")["value"].as<std::string>()) m["readOnly"] = false;
         }},
        {"tools path elsewhere", [&](YAML::Node& j) { env(j, "TARVIK_WORK_PATH")["value"] = "/opt/other"; }},
        {"privileged", [&](YAML::Node& j) { container(j)["securityContext"]["privileged"] = true; }},
        {"a capability more", [&](YAML::Node& j) { container(j)["securityContext"]["capabilities"]["add"].push_back("NET_ADMIN"); }},
        {"a capability less", [&](YAML::Node& j) { container(j)["securityContext"]["capabilities"]["add"].remove(0); }},
        {"secret in plain text", [&](YAML::Node& j) {
             // Both steps matter: with valueFrom left in place the entry would still count as
             // coming from a Secret.
             YAML::Node e = env(j, "TARVIK_TESKEL_ACCESS_KEY_SECRET");
             e.remove("valueFrom");
             e["value"] = "s3cr3t";
         }},
        {"no memory limit", [&](YAML::Node& j) { container(j)["resources"]["limits"].remove("memory"); }},
        {"documents on an emptyDir", [&](YAML::Node& j) { env(j, "REPORTS")["value"] = "/tmp"; }},
    };
    for (const auto& [name, breaking] : faults) {
        // A fresh copy for each fault, so that an earlier one cannot be the reason a later one is
        // caught.
        YAML::Node broken = YAML::Clone(job);
        breaking(broken);
        // Asks only that some problem is found, not which one. It therefore proves something only
        // while the unbroken Job has none, which the first test checks.
        EXPECT_FALSE(problems_of(broken).empty()) << "not caught: " << name;
    }
}

TEST(DeployManifests, YamllintClean) {
    // --strict makes yamllint exit with an error for warnings too, not only for errors.
    auto r = common::run_cmd({"yamllint", "--strict", "-c", DEPLOY_DIR + "/.yamllint", DEPLOY_DIR}, 60.0);
    if (r.code == -1) GTEST_SKIP() << "yamllint is not installed";
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

}  // namespace
