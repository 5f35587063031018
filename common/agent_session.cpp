/*
 * Loads an Arthas agent into a running JVM through jattach, then sends it commands over HTTP or
 * telnet and reports failures as AgentError. A session opens the target process when constructed,
 * and steps that would act on the bare pid first confirm that this process still lives. For an
 * agent of its own, a caller sets a store directory, deploys the files, settles port and password,
 * hands the files to the target's user and then loads; load refuses until the settings file
 * belongs to that user. A session can instead adopt an agent that already listens. Whether this
 * run loaded the agent decides what stop does and how a silent agent is reported.
 */
#include "common/agent_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/arthas_agent.h"
#include "common/fd.h"
#include "common/jattach.h"
#include "common/proc_utils.h"
#include "common/trusted_path.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace common::arthas {
namespace {

ProcessHandle open_process(int pid) {
    try {
        return ProcessHandle::open(pid);
    } catch (const ProcessGone& e) {
        throw AgentError(e.what());
    }
}

// Strings appear without the JSON quotes that dump would add: "FAILED" gives FAILED, 3 gives 3 and
// null gives none.
std::string shown(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.is_null() ? std::string("none") : value.dump();
}

}  // namespace

json reply_results(const json& reply, const std::string& command, const RequestTexts& texts) {
    // Stands in for a missing state, so a reply that is no object, or has no state, fails the
    // comparison below and is reported as "none".
    static const json NONE;
    const json* state = &NONE;
    if (reply.is_object()) {
        if (auto s = reply.find("state"); s != reply.end()) state = &*s;
    }
    if (*state != "SUCCEEDED") throw AgentError(fmt::format(fmt::runtime(texts.state), shown(*state)));
    const json* results = nullptr;
    if (auto b = reply.find("body"); b != reply.end() && b->is_object()) {
        if (auto r = b->find("results"); r != b->end() && r->is_array()) results = &*r;
    }
    if (!results || results->empty()) throw AgentError("No arthas results found");
    // SUCCEEDED only says the exchange worked; the closing status says whether the command did.
    for (const auto& result : *results) {
        // A result without a type yields null here and is skipped like the other kinds. A status
        // passes if it has no statusCode or the integer 0; a string "0" counts as a failure.
        if (!result.is_object() || result.value("type", json()) != "status") continue;
        auto code = result.find("statusCode");
        if (code == result.end() || (code->is_number_integer() && code->get<int64_t>() == 0)) continue;
        auto message = result.find("message");
        throw AgentError(fmt::format("Arthas command '{}' failed with status {}: {}", command, shown(*code),
                                     message == result.end() ? std::string() : shown(*message)));
    }
    return *results;
}

void check_load_result(const CmdResult& result) {
    if (result.code != 0) {
        // jattach reports an agent's own failure ("return code: 100") on standard output.
        throw AgentError("Failed to load arthas agent: " + (result.err.empty() ? result.out : result.err));
    }
    // Exit code 0 from jattach is not enough: the load's own return code is read from the output,
    // and output without one is a failure too, shown as "None".
    auto code = load_return_code(result.out);
    if (!code || *code != 0) {
        throw AgentError(fmt::format("jattach failed with return code: {}", code ? std::to_string(*code) : "None"));
    }
}

AgentSession::AgentSession(int pid, Logger logger, RequestTexts texts)
    : process_(open_process(pid)), logger_(std::move(logger)), texts_(std::move(texts)) {
    // These ports are starting values: settle_own_settings replaces the HTTP port and adds the
    // authorization.
    agent_.pid = pid;
    agent_.same_netns = same_network_namespace(pid);
    agent_.http_port = DEFAULT_HTTP_PORT;
    agent_.telnet_port = DEFAULT_TELNET_PORT;
}

void AgentSession::check_same_process() const {
    // jattach, the namespace child and the user lookup know the target only by its pid, which
    // may name another process once the target has ended.
    if (!process_.alive())
        throw AgentError(fmt::format("pid {} is no longer the process this run started on", pid()));
}

// ---- store directory

void AgentSession::create_store_dir(const std::string& path) {
    // The directory is created below the target's root, so the path kept here is the one the JVM
    // itself sees, as the jar path given to jattach must be.
    held_.emplace(HeldDirectory::create(process_.root(), path));
    store_dir_ = path;
    agent_jar_path_ = path + "/" + AGENT_JAR;
}

void AgentSession::use_store_dir(const std::string& path, TargetRoot dir) {
    // A directory taken over this way is not in held_, so remove_store_dir leaves it in place.
    kept_.emplace(std::move(dir));
    store_dir_ = path;
    agent_jar_path_ = path + "/" + AGENT_JAR;
}

const TargetRoot& AgentSession::store() const {
    if (held_) return held_->inside();
    if (kept_) return *kept_;
    throw AgentError("no store directory for the agent's files of pid " + std::to_string(pid()));
}

void AgentSession::remove_store_dir() {
    if (!held_) return;
    // Moved out before removal, so that a throwing remove leaves held_ empty and a second call
    // does nothing.
    HeldDirectory dir = std::move(*held_);
    held_.reset();
    dir.remove();
}

// ---- own agent

void AgentSession::deploy(const std::string& java_packages, const std::string& jattach) {
    // Its files run as root or go into the target: no other user may have put or changed them.
    const std::string packages = trusted_directory(java_packages);
    // Every path below is resolved inside the store directory itself.
    for (auto& name : deploy_agent_files(store(), packages, "/")) {
        // A repeated deploy adds no duplicates; hand_over walks this list when the directory
        // itself keeps its owner.
        if (std::find(deployed_.begin(), deployed_.end(), name) == deployed_.end()) deployed_.push_back(std::move(name));
    }
    // With the error code, a path that cannot be examined counts as missing instead of throwing a
    // filesystem error.
    std::error_code ec;
    if (!fs::exists(jattach, ec)) throw MissingAgentFile(MissingAgentFile::Which::Jattach, "jattach not found");
    if (!store().exists(AGENT_JAR)) throw MissingAgentFile(MissingAgentFile::Which::AgentJar, "arthas-agent.jar not found");
}

void AgentSession::settle_own_settings(const std::string& properties_file) {
    auto settings = prepare_own_agent_settings(store(), properties_file, "/");
    agent_.http_port = settings.http_port;
    agent_.authorization = std::move(settings.authorization);
    // Must happen before hand_over, which otherwise would not pass the settings file on when it
    // goes by the list.
    if (std::find(deployed_.begin(), deployed_.end(), PROPERTIES_FILE) == deployed_.end())
        deployed_.push_back(PROPERTIES_FILE);
}

void AgentSession::hand_over(bool directory_too) {
    check_same_process();
    const auto ids = process_.uid_gid();
    if (!ids.uid || !ids.gid)
        throw AgentError(fmt::format("cannot hand {} to the user of pid {}: no UID/GID", store_dir_, pid()));
    const TargetRoot& dir = store();
    size_t kept = 0;
    if (directory_too) {
        kept = dir.chown_tree("/", *ids.uid, *ids.gid);
    } else {
        // Only names this session deployed change owner; other entries in the directory are left
        // alone.
        for (const auto& name : deployed_) {
            if (dir.exists("/" + name)) kept += dir.chown_tree("/" + name, *ids.uid, *ids.gid);
        }
    }
    if (kept) logger_->warn("{} entries below {} kept their owner", kept, store_dir_);
}

void AgentSession::check_settings_private() const {
    // An agent that cannot read its settings starts without a password, open to every local user.
    const auto ids = process_.uid_gid();
    // O_PATH needs no read permission on the file. Together with O_NOFOLLOW it opens a symbolic
    // link itself, which S_ISREG then rejects. The mode must be exactly 0600, so 0640 and 0400 are
    // both refused.
    Fd fd(store().open_for_read(std::string("/") + PROPERTIES_FILE, O_PATH | O_NOFOLLOW));
    struct stat st {};
    if (!ids.uid || !fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != *ids.uid ||
        (st.st_mode & 0777) != 0600) {
        throw AgentError(fmt::format("{}/{} is not a private file of the user of pid {}: the agent would start "
                                     "without its password",
                                     store_dir_, PROPERTIES_FILE, pid()));
    }
}

void AgentSession::check_reachable() {
    // A target that has ended is reported as such by the caller's own check.
    if (reachable_ || agent_.same_netns || !process_.alive()) return;
    try {
        check_netns_entry(pid());
    } catch (const NetnsError& e) {
        throw AgentError(fmt::format("cannot enter the network namespace of pid {} to reach its agent ({}; the tool "
                                     "needs CAP_SYS_ADMIN for it): no agent was loaded",
                                     pid(), e.what()));
    }
    // Only success is remembered; after a failure the next call tries the entry again.
    reachable_ = true;
}

ListeningAgent AgentSession::adopt_listening_agent() {
    check_same_process();
    check_reachable();
    try {
        // The qualifier selects the free function; the bare name would find this member.
        return arthas::adopt_listening_agent(agent_);
    } catch (const PortsTaken& e) {
        throw AgentError(e.what());
    }
}

void AgentSession::load(const std::string& jattach) {
    check_reachable();
    try {
        check_same_process();
        check_settings_private();
        // Set before jattach runs, because a load that reports failure may still have left the JVM
        // holding the jar; files_in_use then looks for that.
        load_attempted_ = true;
        check_load_result(run_jattach(jattach, pid(), {"load", "instrument", "false", agent_jar_path_}));
    } catch (const std::exception& e) {
        throw AgentError(fmt::format("Failed to execute jattach: {}", e.what()));
    }
    own_agent_loaded_ = true;
}

void AgentSession::confirm_answering() {
    try {
        send("exec", "version");
    } catch (const AgentError& e) {
        if (!own_agent_loaded_) throw;
        throw AgentError(fmt::format(
            "the arthas agent this run loaded into pid {} does not answer ({}); it stays loaded in the JVM, its ports "
            "and password in {}/{}: stop it with the command `stop` on its console in the JVM's network namespace "
            "(after `auth` with that password), then remove {}",
            pid(), e.what(), store_dir_, PROPERTIES_FILE, store_dir_));
    }
}

bool AgentSession::files_in_use() const {
    if (own_agent_loaded_) return true;
    if (!load_attempted_ || store_dir_.empty()) return false;
    // The trailing slash keeps a store /tmp/a from matching files in /tmp/ab.
    const std::string below = store_dir_ + "/";
    for (const auto& link : fd_link_targets(pid())) {
        if (link.starts_with(below)) return true;
    }
    const auto maps = read_host_file(host_path("/proc/" + std::to_string(pid()) + "/maps"));
    // Unreadable maps count as in use, so doubt never reports the files as free.
    return !maps || maps->find(below) != std::string::npos;
}

void AgentSession::stop() {
    if (!own_agent_loaded_) {
        logger_->debug("Leaving the arthas agent of pid {} running: this run did not load it", pid());
        return;
    }
    // Without a needed result, a failed request is only logged, so the flag is cleared either way
    // and files_in_use then goes by what the process still holds open.
    send("exec", "stop", false);
    own_agent_loaded_ = false;
}

// ---- requests

json AgentSession::send(const std::string& action, const std::string& command, bool need_result, const json& extra,
                        double timeout_seconds) {
    json body = exec_body(action, command);
    if (extra.is_object()) {
        // An extra key with the same name as one from exec_body replaces it.
        for (const auto& [key, value] : extra.items()) body[key] = value;
    }
    json reply;
    std::string failure;
    try {
        check_same_process();
        reply = post_to_agent(agent_, body, timeout_seconds, need_result);
    } catch (const AgentHttpError& e) {
        failure = fmt::format(fmt::runtime(texts_.transport), e.what());
    } catch (const std::exception& e) {
        failure = fmt::format(fmt::runtime(texts_.unexpected), e.what());
    }
    if (!failure.empty()) {
        if (need_result) throw AgentError(failure);
        logger_->debug("{} (ignored: no result needed)", failure);
        return json::array();
    }
    if (!need_result) return json::array();
    // Outside the try block, so errors about the reply keep their own wording instead of being
    // wrapped in the transport or unexpected text.
    return reply_results(reply, command, texts_);
}

NetnsResult AgentSession::telnet(const std::string& command, double timeout_seconds) {
    try {
        check_same_process();
        auto reply = telnet_to_agent(agent_, command, timeout_seconds);
        if (reply.code != "Success") throw AgentError(reply.msg);
        return reply;
    } catch (const AgentError&) {
        // Caught ahead of the general handler so that an AgentError passes on intact, while other
        // exceptions are reduced to their message.
        throw;
    } catch (const std::exception& e) {
        throw AgentError(e.what());
    }
}

}  // namespace common::arthas
