/*
 * Drives a diagnostic agent inside a target JVM through a shared session object. Construction
 * decides whether an agent already loaded there can be reused, then creates a store directory in
 * the target and deploys files into it. Loading does nothing for a reused agent, next tries one
 * that is already listening, and only then attaches its own and waits for it to answer. Requests
 * go through the same session, so they belong after loading.
 */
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

common::arthas::RequestTexts request_texts() {
    return {"Failed to send request to arthas: {}", "Unexpected error when sending request to arthas: {}",
            "Query arthas failed, state: {}"};
}

}  // namespace

Arthas::Arthas(int pid, std::optional<std::string> pod_ip)
    : pod_ip_(std::move(pod_ip)), session_(pid, logger(), request_texts()) {
    exist_arthas_path_ = check_arthas_exist();
    if (exist_arthas_path_) {
        auto& agent = session_.endpoint();
        // The ports go into the session's endpoint before the telnet check, which reads them from
        // there.
        auto ports = _get_real_arthas_port(pid);
        agent.telnet_port = ports.telnet;
        agent.http_port = ports.http;
        // Reuse takes both a port other than the default and a console that answers. An agent with
        // no http port at all passes the first test, since an empty optional differs from any
        // value; on the default port the console is not even asked.
        reusing_ = agent.http_port != common::arthas::DEFAULT_HTTP_PORT && check_arthas_exist_telnet();
        if (reusing_) {
            logger()->info("Reusing the arthas agent {} loaded in pid {} (http port {}, telnet port {})",
                           *exist_arthas_path_, pid, agent.http_port.value_or("none"),
                           agent.telnet_port.value_or("none"));
        } else {
            logger()->info("Arthas agent {} in pid {} is not reused (http port {}, telnet port {})", *exist_arthas_path_,
                           pid, agent.http_port.value_or("none"), agent.telnet_port.value_or("none"));
            // Cleared only after the log line above has used the path. Default ports replace the
            // discovered ones, so later requests do not go to the agent just turned down.
            exist_arthas_path_.reset();
            agent.http_port = common::arthas::DEFAULT_HTTP_PORT;
            agent.telnet_port = common::arthas::DEFAULT_TELNET_PORT;
        }
    }
    // Runs after the decision on reuse, because the deployment writes settings only for an agent
    // of our own.
    _init_tool_path();
}

std::optional<std::string> Arthas::check_arthas_exist() const {
    return common::arthas::find_loaded_agent_jar(pid());
}

common::arthas::AgentPorts Arthas::_get_real_arthas_port(int pid) const {
    return common::arthas::discover_agent_ports(pid, /*telnet_skip=*/false);
}

bool Arthas::check_arthas_exist_telnet() {
    // Without a port there is no console to ask, and the log line below dereferences it.
    if (!arthas_telnet_port()) return false;
    const bool answers = common::arthas::answers_version_over_telnet(session_.endpoint());
    if (!answers) {
        logger()->info("Arthas console of pid {} on port {} does not answer `version` without a password", pid(),
                       *arthas_telnet_port());
    }
    return answers;
}

bool Arthas::adopt_listening_agent() {
    const auto found = session_.adopt_listening_agent();
    if (found == common::arthas::ListeningAgent::None) return false;
    // Set for a find by console alone as well; the branches below differ only in the port they
    // report.
    reusing_ = true;
    if (found == common::arthas::ListeningAgent::Http) {
        logger()->info("Using the arthas agent already listening on port {} in the network namespace of pid {}; "
                       "it is left running",
                       *arthas_port(), pid());
    } else {
        logger()->info("Using the arthas agent console already listening on port {} in the network namespace of "
                       "pid {}; it is left running",
                       *arthas_telnet_port(), pid());
    }
    return true;
}

void Arthas::_init_tool_path() {
    java_packages_ = common::java_packages_dir(common::PackagesFallback::CurrentDirectory);
    jattach_path_ = common::jattach_executable(java_packages_);
    // One directory under two names: for pid 42 the target sees /tmp/quenlo/vorlan/42, and the
    // tool reaches it through /proc/42/root. The jar path uses the target's name because the JVM
    // opens it.
    store_dir_in_target_ = STORE_ROOT + std::to_string(pid());
    store_agent_path_ = common::host_path("/proc/" + std::to_string(pid()) + "/root" + store_dir_in_target_);
    agent_jar_path_ = store_dir_in_target_ + "/" + common::arthas::AGENT_JAR;

    // Checked before the store directory is made, so this failure leaves nothing to remove.
    if (!fs::exists(java_packages_)) throw ArthasError(fmt::format("{} does not exist", java_packages_));
    // A fresh store directory, held open: nothing left by an earlier run, and no link planted in
    // the target's /tmp before or during the run, is written through or taken for our own file.
    session_.create_store_dir(store_dir_in_target_);
    // The destructor does not run when a constructor throws, so each handler below removes the
    // directory itself before passing the failure on.
    try {
        session_.deploy(java_packages_, jattach_path_);
        if (!reusing()) load_arthas_properties(java_packages_ + "/" + common::arthas::PROPERTIES_FILE);
        // Last, so that a properties copy written for this run belongs to the target's user too.
        session_.hand_over(/*directory_too=*/true);
    } catch (const common::arthas::MissingAgentFile& e) {
        remove_store_dir();
        throw ArthasError(e.which == common::arthas::MissingAgentFile::Which::Jattach ? "jattach not exists"
                                                                                       : "arthas-agent.jar not exists");
    } catch (const common::UntrustedPath& e) {
        remove_store_dir();
        throw ArthasError(e.what());
    } catch (...) {
        remove_store_dir();
        throw;
    }
}

void Arthas::load_arthas_properties(const std::string& file) { session_.settle_own_settings(file); }

void Arthas::load_arthas_agent() {
    // The order matters: attaching comes last, so a second agent is not loaded where one can
    // already be used.
    if (reusing()) return;
    if (adopt_listening_agent()) return;
    session_.load(jattach_path_);
    logger()->info("jattach executed successfully");
    // A finished attach does not yet show that the agent serves requests, so load succeeds only
    // once it answers.
    session_.confirm_answering();
}

void Arthas::dattach_arthas_agent() { session_.stop(); }

void Arthas::remove_store_dir() {
    // Failures are logged, not thrown: this runs inside handlers, where a new exception would
    // replace the one being reported.
    try {
        session_.remove_store_dir();
    } catch (const std::exception& e) {
        logger()->error("Failed to remove {}: {}", store_agent_path_, e.what());
    }
}

// Both request methods only forward; the ports settled at construction or adoption are held by the
// session.
OrderedJson Arthas::_send_request(const std::string& action, const std::string& command, bool need_result,
                                  const OrderedJson& extra, double timeout_seconds) {
    return session_.send(action, command, need_result, extra, timeout_seconds);
}

common::NetnsResult Arthas::_telnet_request(const std::string& command, double timeout_seconds) {
    return session_.telnet(command, timeout_seconds);
}

}  // namespace vorlan
