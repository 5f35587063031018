/*
 * Reads GC figures, VM options and recordings of a JVM through an arthas agent. ArthasCollector
 * either takes over an agent whose ports it is given or deploys the agent's files in its
 * constructor; ensure_attached then adopts an agent that already listens or loads the deployed
 * one, and detach stops the agent unless it is reused. Replies arrive as JSON over HTTP or as
 * console text over telnet, and the dashboard readers bring both into the same collector records.
 * ArthasSupplement ties attaching, collecting and detaching to one scope.
 */
#include "teskel/channels/arthas_channel.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/arthas_agent.h"
#include "common/confine.h"
#include "common/fd.h"
#include "common/jattach.h"
#include "common/logging.h"
#include "common/netns_runner.h"
#include "common/pattern.h"
#include "common/proc_utils.h"
#include "common/text.h"
#include "teskel/channels/attach_lock.h"
#include "teskel/window/target_store.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace teskel {
namespace {

common::Logger logger() { return common::get_logger("teskel"); }

constexpr double DASHBOARD_TELNET_TIMEOUT_SECONDS = 15;
constexpr double HEAP_INFO_TIMEOUT_SECONDS = 15;

// A JSON number as a whole number; anything else is nothing.
std::optional<int64_t> json_integer(const json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bounds lie just inside the range of int64_t, about 9.22e18, because converting a
        // double beyond it is undefined; NaN fails both tests. The fraction is cut off: 12.9 gives
        // 12.
        if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// A missing key and a value that is no number both read as 0, so 0 need not be a measured figure.
int64_t member_integer(const json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    return it == object.end() ? 0 : json_integer(*it).value_or(0);
}

// Finds the entry by exact name or appends one with zero figures. The reference may dangle once
// the vector grows, so use it before the next call.
GcCollectorStat& stat_named(std::vector<GcCollectorStat>& stats, std::string_view name) {
    for (auto& s : stats) {
        if (s.name == name) return s;
    }
    stats.push_back(GcCollectorStat{std::string(name), 0, 0});
    return stats.back();
}

// A metric naming a count or a time sets that figure; other metrics and values that are not
// integers make no entry (thread rows such as "GC Thread#0" mention GC too).
void offer_figure(std::vector<GcCollectorStat>& stats, std::string_view name, std::string_view metric,
                  std::string_view value) {
    static const common::Pattern COUNT("count", common::Pattern::IGNORECASE);
    static const common::Pattern TIME("time", common::Pattern::IGNORECASE);
    const bool count = COUNT.test(metric);
    if (!count && !TIME.test(metric)) return;
    auto number = common::to_number<int64_t>(value);
    if (!number || name.empty()) return;
    // Looked up last, because stat_named adds an entry for a new name. G1 with count 12 and then
    // G1 with time 86 fill one entry, {G1, 12, 86}.
    GcCollectorStat& stat = stat_named(stats, name);
    (count ? stat.collection_count : stat.collection_time_ms) = *number;
}

// Paths go into an agent command line, which the agent splits at blanks and reads quotes in.
void check_command_word(const std::string& what, const std::string& value) {
    for (char c : value) {
        // The cast matters where char is signed: bytes of a UTF-8 name from 0x80 up would be
        // negative and be refused as control characters.
        if (common::is_space(c) || c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            throw std::invalid_argument(fmt::format("{} '{}' cannot be passed to the agent", what, value));
    }
    if (value.empty()) throw std::invalid_argument(what + " is empty");
}

// A value that is not a string counts as absent: "8563" is returned, the number 8563 is not.
// Something other than an object gives nothing instead of throwing.
std::optional<std::string> text_member(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// ---- records

json GcCollectorStat::to_json() const {
    return json{{"name", name}, {"collection_count", collection_count}, {"collection_time_ms", collection_time_ms}};
}

json Dashboard::to_json() const {
    json list = json::array();
    for (const auto& s : gc_collectors) list.push_back(s.to_json());
    return json{{"threads", threads}, {"memory", memory}, {"gc_collectors", list}, {"runtime_info", runtime_info}};
}

// ---- readings

void read_dashboard_results(const json& results, Dashboard& into) {
    if (!results.is_array()) return;
    for (const auto& result : results) {
        if (!result.is_object()) continue;
        if (auto it = result.find("runtimeInfo"); it != result.end()) into.runtime_info = *it;
        // Reset for each result. gcInfo is read only if gcInfos gave no named collector, so that a
        // result holding both does not list its collectors twice.
        bool from_list = false;
        if (auto it = result.find("gcInfos"); it != result.end() && it->is_array()) {
            for (const auto& gc : *it) {
                auto name = text_member(gc, "name");
                if (!name) continue;
                into.gc_collectors.push_back(
                    {*name, member_integer(gc, "collectionCount"), member_integer(gc, "collectionTime")});
                from_list = true;
            }
        }
        if (auto it = result.find("gcInfo"); !from_list && it != result.end() && it->is_object()) {
            for (const auto& [name, gc] : it->items()) {
                into.gc_collectors.push_back({name, member_integer(gc, "gcCount"), member_integer(gc, "gcTime")});
            }
        }
        if (auto it = result.find("threads"); it != result.end()) {
            into.threads = *it;
        } else if (auto it2 = result.find("threadInfoList"); it2 != result.end()) {
            into.threads = *it2;
        }
        if (auto it = result.find("memoryInfo"); it != result.end()) into.memory = *it;
    }
}

void read_dashboard_console(std::string_view text, std::vector<GcCollectorStat>& stats) {
    static const common::Pattern ESCAPE(R"(\x1b\[[0-9;]*[mKHF])");
    static const common::Pattern GC_MENTION(R"(gc\.)", common::Pattern::IGNORECASE);
    // "gc.<collector>.count 12", "gc.<collector>.time(ms) 86", as the agent's memory rows end.
    static const common::Pattern PAIR(R"((?<![^\s])gc\.(\S+)\.(count|time(?:\(ms\))?)\s+(\S+))",
                                      common::Pattern::IGNORECASE);
    // Colour and cursor codes go first, since one between a name and its figure would keep PAIR
    // from matching.
    const std::string clean = ESCAPE.replace_all(text, "");
    common::for_each_line(clean, [&](std::string_view raw) {
        const std::string_view line = common::strip(raw);
        if (line.empty()) return;
        if (!GC_MENTION.test(line) && line.find("GC ") == std::string_view::npos) return;
        // One line can hold several pairs. "gc.g1_young_generation.count 12" gives the name
        // g1_young_generation, the metric count and the value 12; the time(ms) pair has the same
        // name, so both figures land in one entry.
        auto pairs = PAIR.find_all(line);
        if (!pairs.empty()) {
            for (const auto& m : pairs) offer_figure(stats, *m.group(1), *m.group(2), *m.group(3));
            return;
        }
        auto fields = common::split_fields(line);
        // Without a pair the first three fields are tried as name, metric and value: "G1GC count
        // 12" sets a count of 12, and offer_figure drops rows whose second field names neither
        // count nor time.
        if (fields.size() < 3) return;
        offer_figure(stats, fields[0], fields[1], fields[2]);
    });
}

std::map<std::string, std::string> read_vmoption_results(const json& results) {
    std::map<std::string, std::string> options;
    if (!results.is_array()) return options;
    for (const auto& result : results) {
        if (!result.is_object()) continue;
        auto it = result.find("vmOptions");
        if (it == result.end() || !it->is_array()) it = result.find("vmOption");
        if (it == result.end() || !it->is_array()) continue;
        for (const auto& item : *it) {
            auto name = text_member(item, "name");
            if (!name || name->empty()) continue;
            // value() throws on anything but an object; text_member having found a name shows that
            // item is one.
            const json value = item.value("value", json());
            // Strings are kept without quotes, null becomes empty, other values keep their JSON
            // text: 5 gives "5", true gives "true". A name seen again replaces the earlier value.
            options[*name] = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
        }
    }
    return options;
}

std::optional<std::string> read_jfr_output(const json& results) {
    if (!results.is_array()) return std::nullopt;
    for (const auto& result : results) {
        if (auto text = text_member(result, "jfrOutput")) return text;
        if (auto text = text_member(result, "output")) return text;
    }
    return std::nullopt;
}

// ---- collector

namespace {

common::arthas::RequestTexts request_texts() {
    return {"Failed to send request to arthas: {}", "Unexpected error: {}", "Arthas state: {}"};
}

}  // namespace

ArthasCollector::ArthasCollector(int pid, std::optional<std::string> pod_ip, bool reuse, ReusePorts ports)
    : pod_ip_(std::move(pod_ip)), reuse_(reuse), session_(pid, logger(), request_texts()) {
    java_packages_ = common::java_packages_dir(common::PackagesFallback::CurrentDirectory);
    jattach_path_ = common::jattach_executable(java_packages_);
    // The same directory has two names: store_dir_in_target_ is the path inside the target, on
    // which agent_jar_path_ is built, and store_dir_ reaches it from the host, for pid 42 through
    // /proc/42/root.
    store_dir_in_target_ = target_store_dir(pid);
    store_dir_ = common::host_path("/proc/" + std::to_string(pid) + "/root" + store_dir_in_target_);
    agent_jar_path_ = store_dir_in_target_ + "/" + common::arthas::AGENT_JAR;
    if (reuse_) {
        // The ports on which the probe found the user's agent answering; HTTP only when it
        // answered there.
        if (ports.channel) {
            auto& agent = session_.endpoint();
            agent.http_port = ports.channel == "http" ? ports.http_port : std::nullopt;
            agent.telnet_port = ports.telnet_port;
        }
        return;
    }
    deploy();
}

// Puts the agent's files into the target's store directory. The order counts: the files are
// copied, then their settings are settled, and only then is ownership handed over. A missing file
// is logged and leaves deployed_ unset, which ensure_attached turns into an error; other
// exceptions from making the store or copying go out through the constructor.
void ArthasCollector::deploy() {
    // The directory the dynamic GC log and the recording use too, made and checked the same way.
    const TargetStore store = TargetStore::create(pid());
    if (!fs::is_directory(java_packages_)) {
        logger()->warn("arthas_collector: source path not found: {}", java_packages_);
        return;
    }
    // The held store directory as a root of its own: every later step resolves below its
    // descriptor, whatever the target's user (who owns it) does to names inside it.
    session_.use_store_dir(store_dir_in_target_, store.dir().inside().duplicate());
    try {
        session_.deploy(java_packages_, jattach_path_);
    } catch (const common::arthas::MissingAgentFile& e) {
        logger()->warn("arthas_collector: {}",
                       e.which == common::arthas::MissingAgentFile::Which::Jattach ? "jattach not found"
                                                                                   : "arthas-agent.jar not found");
        return;
    }
    // No fixed password: the properties name one, or one is made for this run and written into
    // the deployed copy, readable by the target's user alone.
    session_.settle_own_settings(java_packages_ + "/" + common::arthas::PROPERTIES_FILE);
    // A directory on the host that the store shares with the tool stays root's and only the
    // agent's files are handed over; elsewhere the directory goes to the target's user with them.
    try {
        session_.hand_over(/*directory_too=*/!store.keeps_directory());
    } catch (const std::exception& e) {
        logger()->warn("arthas_collector: cannot hand {} to the user of pid {}: {}", store_dir_in_target_, pid(),
                       e.what());
    }
    // Reached also after a failed hand-over, which is only logged: loading the agent is still
    // tried.
    deployed_ = true;
}

// Makes an agent ready for commands and may be called again: once attached_ is set it does nothing
// more. On failure it throws and leaves attached_ unset, so a later call starts over.
void ArthasCollector::ensure_attached() {
    if (reuse_) {
        attached_ = true;
        return;
    }
    if (attached_) return;
    if (!fs::exists(jattach_path_)) throw ArthasCollectorError("jattach binary not found");
    // A JVM told to load a jar that is not there complains on its own standard error.
    if (!deployed_) {
        throw ArthasCollectorError("Failed to execute jattach: Failed to load arthas agent: the agent's files were "
                                   "not deployed to " + store_dir_in_target_);
    }
    // Asked before loading, so that an agent already listening is used instead of a second one
    // being loaded.
    switch (session_.adopt_listening_agent()) {
        case common::arthas::ListeningAgent::Http:
        case common::arthas::ListeningAgent::Telnet:
            logger()->info("arthas_collector: an arthas agent already listens on port {} in the network "
                           "namespace of pid {}; using it and leaving it running",
                           http_port().value_or(telnet_port().value_or("?")), pid());
            // From here on the agent counts as someone else's: detach sees reuse_ and leaves it
            // running.
            reuse_ = true;
            attached_ = true;
            return;
        case common::arthas::ListeningAgent::None:
            break;
    }
    {
        // The lock covers the load alone; the block ends before the wait for an answer, so other
        // users of the attach tool are not held up by it.
        std::lock_guard lock(attach_tool_lock());
        session_.load(jattach_path_);
    }
    logger()->info("arthas_collector: arthas agent loaded successfully");
    try {
        session_.confirm_answering();
    } catch (const std::exception& e) {
        // attached_ is still false although the agent was loaded; detach does not test it and so
        // asks this agent to stop too.
        throw ArthasCollectorError(fmt::format("Arthas HTTP not available after load: {}", e.what()));
    }
    attached_ = true;
}

void ArthasCollector::detach() {
    if (reuse_) {
        logger()->debug("arthas_collector: skip detach (reuse session)");
        return;
    }
    session_.stop();
    attached_ = false;
}

json ArthasCollector::_send_request(const std::string& action, const std::string& command, bool need_reply,
                                    const json& extra, double timeout_seconds) {
    return session_.send(action, command, need_reply, extra, timeout_seconds);
}

std::string ArthasCollector::_telnet_request(const std::string& command, double timeout_seconds) {
    auto reply = session_.telnet(command, timeout_seconds);
    // Text is taken as it is, because dump would quote it and turn line ends and escape bytes into
    // JSON escapes, which read_dashboard_console does not undo.
    return reply.data.is_string() ? reply.data.get<std::string>() : reply.data.dump();
}

Dashboard ArthasCollector::get_dashboard() {
    Dashboard dashboard;
    if (http_port()) {
        try {
            read_dashboard_results(_send_request("exec", "dashboard -n 1"), dashboard);
        } catch (const std::exception& e) {
            logger()->warn("arthas_collector: dashboard failed: {}", e.what());
        }
    }
    // Telnet is asked when HTTP has no port, failed or named no collector. It fills the collectors
    // only; the other members keep what HTTP gave. If both fail, the dashboard comes back without
    // collectors and the reason is only in the log.
    if (dashboard.gc_collectors.empty()) {
        try {
            read_dashboard_console(_telnet_request("dashboard -n 1", DASHBOARD_TELNET_TIMEOUT_SECONDS),
                                   dashboard.gc_collectors);
        } catch (const std::exception& e) {
            logger()->debug("arthas_collector: telnet GC info failed: {}", e.what());
        }
    }
    return dashboard;
}

GcStatsViaDashboard ArthasCollector::get_gc_stats_via_dashboard() {
    Dashboard d = get_dashboard();
    return {std::move(d.gc_collectors), std::move(d.runtime_info)};
}

std::vector<GcCollectorStat> ArthasCollector::get_gc_collectors() { return get_dashboard().gc_collectors; }

std::string ArthasCollector::get_heap_info() {
    try {
        if (!fs::exists(jattach_path_)) throw std::runtime_error("jattach binary not found");
        // Goes through jattach and not the agent, so it does not need ensure_attached first. An
        // empty string can stand for failure: a non-zero exit is silent, an exception is logged.
        auto result = common::run_jattach(jattach_path_, pid(), {"jcmd", "GC.heap_info"}, HEAP_INFO_TIMEOUT_SECONDS);
        if (result.code != 0) return "";
        return std::string(common::strip(result.out));
    } catch (const std::exception& e) {
        logger()->warn("arthas_collector: heap_info failed: {}", e.what());
        return "";
    }
}

std::map<std::string, std::string> ArthasCollector::get_vmoption() {
    try {
        return read_vmoption_results(_send_request("exec", "vmoption"));
    } catch (const std::exception& e) {
        logger()->warn("arthas_collector: vmoption failed: {}", e.what());
        return {};
    }
}

bool ArthasCollector::start_jfr_recording(const std::string& file, int64_t duration_seconds,
                                          const std::vector<std::string>& /*events*/,
                                          const std::optional<std::string>& settings) {
    try {
        // Checked before the command is built: a blank in the path would split it into two words,
        // and a quote would change how the rest is read.
        check_command_word("recording file", file);
        std::string command =
            fmt::format("jfr start --name {} --duration {}s --file {}", ARTHAS_JFR_NAME, duration_seconds, file);
        if (settings) {
            check_command_word("recording settings", *settings);
            command += " --settings " + *settings;
        }
        _send_request("exec", command);
        return true;
    } catch (const std::exception& e) {
        logger()->warn("arthas_collector: JFR start failed: {}", e.what());
        return false;
    }
}

std::optional<std::string> ArthasCollector::stop_jfr_recording() {
    try {
        // The name is what ties this to start_jfr_recording, which uses the same constant.
        return read_jfr_output(_send_request("exec", "jfr stop --name " + ARTHAS_JFR_NAME));
    } catch (const std::exception& e) {
        logger()->warn("arthas_collector: JFR stop failed: {}", e.what());
        return std::nullopt;
    }
}

// ---- supplement

namespace {

ArthasCollector supplement_collector(int pid, const std::optional<std::string>& pod_ip, const json& capabilities,
                                     const json& channels_info) {
    // A missing or non-string arthas_source compares unequal, so the collector then deploys its
    // own agent and the ports stay empty.
    const bool reuse = text_member(capabilities, "arthas_source") == "reuse";
    ArthasCollector::ReusePorts ports;
    if (reuse) {
        ports.http_port = text_member(channels_info, "arthas_http_port");
        ports.telnet_port = text_member(channels_info, "arthas_telnet_port");
        ports.channel = text_member(channels_info, "arthas_channel");
    }
    return ArthasCollector(pid, pod_ip, reuse, ports);
}

}  // namespace

ArthasSupplement::ArthasSupplement(int pid, const std::optional<std::string>& pod_ip, const json& capabilities,
                                   const json& channels_info)
    : collector_(supplement_collector(pid, pod_ip, capabilities, channels_info)) {}

// Also when the own agent was loaded but did not answer: it is ours to stop.
ArthasSupplement::~ArthasSupplement() {
    // An exception leaving a destructor would end the program, so a failed stop is only logged.
    try {
        collector_.detach();
    } catch (const std::exception& e) {
        logger()->warn("arthas_collector: stopping the agent failed: {}", e.what());
    }
}

void ArthasSupplement::collect(json& supplements) {
    collector_.ensure_attached();
    auto stats = collector_.get_gc_stats_via_dashboard();
    // The keys are set only when there is something to report; otherwise an earlier value in
    // supplements stays.
    if (!stats.gc_collectors.empty()) {
        json list = json::array();
        for (const auto& s : stats.gc_collectors) list.push_back(s.to_json());
        supplements["gc_collectors"] = list;
    }
    std::string heap = collector_.get_heap_info();
    if (!heap.empty()) supplements["heap_info_text"] = heap;
}

void collect_arthas_supplement(int pid, const std::optional<std::string>& pod_ip, const json& capabilities,
                               const json& channels_info, json& supplements) {
    // Once built, this object detaches in its destructor even when attach or collect throws; the
    // exception then goes on to the caller.
    ArthasSupplement supplement(pid, pod_ip, capabilities, channels_info);
    supplement.attach();
    supplement.collect(supplements);
}

}  // namespace teskel
