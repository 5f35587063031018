#include "vorlan/arthas/arthas_client.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/jattach.h"
#include "common/logging.h"
#include "common/proc_utils.h"
#include "common/trusted_path.h"

namespace fs = std::filesystem;

namespace vorlan {
namespace {

common::Logger logger() { return common::get_logger("arthas"); }

constexpr const char* STORE_ROOT = "/tmp/quenlo/vorlan/";

common::ProcessHandle open_process(int pid) {
    try {
        return common::ProcessHandle::open(pid);
    } catch (const common::ProcessGone& e) {
        throw ArthasError(e.what());
    }
}

}  // namespace

Arthas::Arthas(int pid, std::optional<std::string> pod_ip)
    : pid_(pid), pod_ip_(std::move(pod_ip)), process_(open_process(pid)) {
    ns_diff_ = common::process_netns_diff(pid_);
    exist_arthas_path_ = check_arthas_exist();
    if (exist_arthas_path_) {
        auto ports = _get_real_arthas_port(pid_);
        arthas_telnet_port_ = ports.telnet;
        arthas_port_ = ports.http;
        reusing_ = arthas_port_ != common::arthas::DEFAULT_HTTP_PORT && check_arthas_exist_telnet();
        if (reusing_) {
            logger()->info("Reusing the arthas agent {} loaded in pid {} (http port {}, telnet port {})",
                           *exist_arthas_path_, pid_, arthas_port_.value_or("none"), arthas_telnet_port_.value_or("none"));
        } else {
            logger()->info("Arthas agent {} in pid {} is not reused (http port {}, telnet port {})", *exist_arthas_path_,
                           pid_, arthas_port_.value_or("none"), arthas_telnet_port_.value_or("none"));
            exist_arthas_path_.reset();
            arthas_port_ = common::arthas::DEFAULT_HTTP_PORT;
            arthas_telnet_port_ = common::arthas::DEFAULT_TELNET_PORT;
        }
    }
    _init_tool_path();
}

std::optional<std::string> Arthas::check_arthas_exist() const { return common::arthas::find_loaded_agent_jar(pid_); }

common::arthas::AgentPorts Arthas::_get_real_arthas_port(int pid) const {
    return common::arthas::discover_agent_ports(pid, /*telnet_skip=*/false);
}

bool Arthas::check_arthas_exist_telnet() { return telnet_answers_version(); }

bool Arthas::telnet_answers_version() {
    try {
        auto reply = _telnet_request("version", 10);
        // A console with a password answers every command but `auth` with an error line.
        const std::string text = reply.data.is_string() ? reply.data.get<std::string>() : reply.data.dump();
        if (text.starts_with("Error!")) {
            logger()->info("Arthas console of pid {} on port {} refuses commands: {}", pid_,
                           arthas_telnet_port_.value_or("none"), text);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logger()->info("Arthas telnet check of pid {} failed: {}", pid_, e.what());
        return false;
    }
}

common::arthas::AgentEndpoint Arthas::endpoint() const {
    return common::arthas::AgentEndpoint{pid_, ns_diff_, arthas_port_, arthas_telnet_port_, auth_header_};
}

bool Arthas::adopt_listening_agent() {
    auto agent = endpoint();
    common::arthas::ListeningAgent found;
    try {
        found = common::arthas::adopt_listening_agent(agent);
    } catch (const common::arthas::PortsTaken& e) {
        throw ArthasError(e.what());
    }
    if (found == common::arthas::ListeningAgent::None) return false;
    arthas_port_ = agent.http_port;
    arthas_telnet_port_ = agent.telnet_port;
    auth_header_ = agent.authorization;
    reusing_ = true;
    if (found == common::arthas::ListeningAgent::Http) {
        logger()->info("Using the arthas agent already listening on port {} in the network namespace of pid {}; "
                       "it is left running",
                       *arthas_port_, pid_);
    } else {
        logger()->info("Using the arthas agent console already listening on port {} in the network namespace of "
                       "pid {}; it is left running",
                       *arthas_telnet_port_, pid_);
    }
    return true;
}

void Arthas::_init_tool_path() {
    java_packages_ = common::java_packages_dir(common::PackagesFallback::CurrentDirectory);
    jattach_path_ = common::jattach_executable(java_packages_);
    store_dir_in_target_ = STORE_ROOT + std::to_string(pid_);
    store_agent_path_ = common::host_path("/proc/" + std::to_string(pid_) + "/root" + store_dir_in_target_);
    agent_jar_path_ = store_dir_in_target_ + "/" + common::arthas::AGENT_JAR;

    root_.emplace(process_.root());
    if (!fs::exists(java_packages_)) throw ArthasError(fmt::format("{} does not exist", java_packages_));
    // Its files run as root or go into the target: no other user may have put or changed them.
    try {
        java_packages_ = common::trusted_directory(java_packages_);
    } catch (const common::UntrustedPath& e) {
        throw ArthasError(e.what());
    }
    // A fresh store directory, held open: nothing left by an earlier run, and no link planted in
    // the target's /tmp before or during the run, is written through or taken for our own file.
    store_.emplace(common::HeldDirectory::create(*root_, store_dir_in_target_));
    try {
        const common::TargetRoot& store = store_->inside();
        common::arthas::deploy_agent_files(store, java_packages_, "/");
        if (!fs::exists(jattach_path_)) throw ArthasError("jattach not exists");
        if (!store.exists(common::arthas::AGENT_JAR)) throw ArthasError("arthas-agent.jar not exists");
        if (!reusing()) load_arthas_properties(java_packages_ + "/" + common::arthas::PROPERTIES_FILE);
        // Last, so that a properties copy written for this run belongs to the target's user too.
        check_same_process();
        auto ids = process_.uid_gid();
        if (!ids.uid || !ids.gid) {
            logger()->warn("Failed to hand {} to the user of pid {}: no UID/GID", store_dir_in_target_, pid_);
        } else {
            store.chown_tree("/", *ids.uid, *ids.gid);
        }
    } catch (const common::UntrustedPath& e) {
        remove_store_dir();
        throw ArthasError(e.what());
    } catch (...) {
        remove_store_dir();
        throw;
    }
}

void Arthas::load_arthas_properties(const std::string& file) {
    auto settings = common::arthas::prepare_own_agent_settings(store_->inside(), file, "/");
    arthas_port_ = settings.http_port;
    auth_header_ = std::move(settings.authorization);
}

void Arthas::check_same_process() const {
    // The pid is all jattach and the user lookup know the target by: an ended target's pid may
    // already name another process.
    if (!process_.alive()) throw ArthasError(fmt::format("pid {} is no longer the process this run started on", pid_));
}

void Arthas::load_arthas_agent() {
    if (reusing()) return;
    if (adopt_listening_agent()) return;
    check_same_process();
    own_agent_started_ = true;
    try {
        auto result = common::run_jattach(jattach_path_, pid_, {"load", "instrument", "false", agent_jar_path_});
        if (result.code != 0) {
            // jattach reports an agent's own failure ("return code: 100") on standard output.
            throw ArthasError("Failed to load arthas agent: " + (result.err.empty() ? result.out : result.err));
        }
        auto code = common::load_return_code(result.out);
        if (!code || *code != 0) {
            throw ArthasError(
                fmt::format("jattach failed with return code: {}", code ? std::to_string(*code) : "None"));
        }
        logger()->info("jattach executed successfully");
    } catch (const std::exception& e) {
        throw ArthasError(fmt::format("Failed to execute jattach: {}", e.what()));
    }
    _send_request("exec", "version");
}

void Arthas::dattach_arthas_agent() {
    if (!own_agent_started_) {
        logger()->debug("Leaving the arthas agent of pid {} running: this run did not start it", pid_);
        return;
    }
    _send_request("exec", "stop", false);
}

void Arthas::remove_store_dir() {
    if (!store_) return;
    try {
        store_->remove();
    } catch (const std::exception& e) {
        logger()->error("Failed to remove {}: {}", store_agent_path_, e.what());
    }
    store_.reset();
}

OrderedJson Arthas::_send_request(const std::string& action, const std::string& command, bool need_result,
                                  const OrderedJson& extra, double timeout_seconds) {
    OrderedJson body = common::arthas::exec_body(action, command);
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) body[key] = value;
    }
    OrderedJson reply;
    std::string failure;
    try {
        reply = common::arthas::post_to_agent(endpoint(), body, timeout_seconds, need_result);
    } catch (const common::arthas::AgentHttpError& e) {
        failure = fmt::format("Failed to send request to arthas{}: {}",
                              need_result ? "" : " (ignored because need_res=False)", e.what());
    } catch (const std::exception& e) {
        failure = fmt::format("Unexpected error when sending request to arthas{}: {}",
                              need_result ? "" : " (ignored because need_res=False)", e.what());
    }
    if (!failure.empty()) {
        if (!need_result) {
            logger()->debug("{}", failure);
            return OrderedJson::array();
        }
        throw ArthasError(failure);
    }
    if (!need_result) return OrderedJson::array();

    static const OrderedJson NONE;
    const OrderedJson* found = &NONE;
    if (reply.is_object()) {
        if (auto s = reply.find("state"); s != reply.end()) found = &*s;
    }
    const OrderedJson& state = *found;
    if (state != "SUCCEEDED") {
        throw ArthasError(fmt::format("Query arthas failed, state: {}",
                                      state.is_string() ? state.get<std::string>()
                                                        : state.is_null() ? std::string("None") : state.dump()));
    }
    const OrderedJson* results = nullptr;
    if (auto b = reply.find("body"); b != reply.end() && b->is_object()) {
        if (auto r = b->find("results"); r != b->end() && r->is_array()) results = &*r;
    }
    if (!results || results->empty()) throw ArthasError("No arthas results found");
    // A SUCCEEDED exchange can still carry a failed command: its closing status says so.
    for (const auto& result : *results) {
        if (!result.is_object() || result.value("type", "") != "status") continue;
        auto code = result.value("statusCode", 0);
        if (code != 0) {
            throw ArthasError(fmt::format("Arthas command '{}' failed with status {}: {}", command, code,
                                          result.value("message", "")));
        }
    }
    return *results;
}

common::NetnsResult Arthas::_telnet_request(const std::string& command, double timeout_seconds) {
    if (!arthas_telnet_port_) throw ArthasError("telnet port not found");
    return common::arthas::telnet_to_agent(endpoint(), command, timeout_seconds);
}

}  // namespace vorlan
