/*
 * Finds the jattach binary, judges from a target's /proc status whether the attach signal would
 * kill it, runs the tool and interprets what it prints. The main path is run_jattach: the binary
 * is vetted first, then the target, and the command is spawned only when both pass. The status
 * parsers take text instead of a pid, so they can be exercised without a live process. No state is
 * kept between calls.
 */
#include "common/jattach.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/confine.h"
#include "common/logging.h"
#include "common/proc_utils.h"
#include "common/fd.h"
#include "common/text.h"
#include "common/trusted_path.h"

namespace fs = std::filesystem;

namespace common {
namespace {

// Value of a "Key:\t..." line of a status file.
std::optional<std::string_view> status_field(std::string_view status, std::string_view key) {
    for (auto line : split_lines(status)) {
        // The size test keeps line[key.size()] in range, and the colon test stops a key from
        // matching a longer name that begins with it. For key "NSpid", the line "NSpid:\t812\t1"
        // has its colon at index 5 and yields "812\t1". The result is a view, so the status text
        // must outlive it.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            return strip(line.substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string java_packages_dir(PackagesFallback fallback) {
    // A variable that is set but empty counts as unset.
    if (const char* work = std::getenv("TARVIK_WORK_PATH"); work && *work) {
        return std::string(work) + "/tools/java_packages";
    }
    std::error_code ec;
    if (fallback == PackagesFallback::ProgramDirectory) {
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        // An unreadable link falls through to the current directory, the same place the other
        // fallback uses.
        if (!ec) return (exe.parent_path() / "java_packages").string();
    }
    fs::path cwd = fs::current_path(ec);
    return ((ec ? fs::path(".") : cwd) / "java_packages").string();
}

std::string jattach_executable(const std::string& java_packages) {
    std::string path = java_packages + "/jattach-" + get_arch();
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    // canonical() fails for a path that does not exist, and the unresolved path is returned then.
    // A result is therefore no proof that the file is there; get_jattach_path tests that itself.
    return ec ? path : resolved.string();
}

std::optional<std::string> get_jattach_path() {
    const std::string path = jattach_executable(java_packages_dir(PackagesFallback::ProgramDirectory));
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return path;
}

bool sigcgt_has_sigquit(const std::string& status_text) {
    auto mask = status_field(status_text, "SigCgt");
    // back() needs at least one character, so an empty value is answered here as "not caught".
    if (!mask || mask->empty()) return false;
    // The mask is hexadecimal, signal n at bit n-1; SIGQUIT (3) is the lowest digit's value 4.
    char last = mask->back();
    // A last digit '7' (0111) passes, while 'b' becomes 11 (1011) and fails. A character that is
    // not hexadecimal counts as 0, which also reads as not caught.
    int digit = std::isdigit(static_cast<unsigned char>(last)) ? last - '0'
              : std::isxdigit(static_cast<unsigned char>(last)) ? std::tolower(last) - 'a' + 10
                                                                  : 0;
    return (digit & 0x4) != 0;
}

int namespace_pid(const std::string& status_text, int pid) {
    auto ns = status_field(status_text, "NSpid");
    if (!ns) return pid;
    std::string_view fields = *ns;
    // In "812\t1" the last separator is at index 3, which leaves "1". With a single field there is
    // no separator and the whole value is used.
    size_t cut = fields.find_last_of(" \t");
    std::string_view last = cut == std::string_view::npos ? fields : fields.substr(cut + 1);
    try {
        return std::stoi(std::string(last));
    } catch (const std::exception&) {
        // stoi throws on text without a number and on one too large for int; both fall back to the
        // given pid.
        return pid;
    }
}

void check_attach_safe(int pid) {
    const std::string status_path = host_path("/proc/" + std::to_string(pid) + "/status");
    const std::string status = read_host_file(status_path).value_or("");
    if (status.empty()) {
        throw AttachRefused(fmt::format("refusing to attach to pid {}: cannot read {}", pid, status_path));
    }
    if (sigcgt_has_sigquit(status)) return;
    // The JVM names its socket after the pid it sees itself: host pid 812 that is pid 1 in its
    // container has /tmp/.java_pid1.
    const std::string socket = "/tmp/.java_pid" + std::to_string(namespace_pid(status, pid));
    // Only the JVM's own listener counts: a socket its user made. Anyone can plant a plain file
    // in a shared /tmp.
    try {
        // O_PATH yields a handle on the socket file, which an ordinary open would refuse. With
        // O_NOFOLLOW a link is opened as the link itself and then fails S_ISSOCK. fstat on this
        // handle examines the very object that was found, without a second path lookup.
        Fd at(TargetRoot::for_pid(pid).open_for_read(socket, O_PATH | O_NOFOLLOW));
        struct stat st {};
        const auto ids = get_process_uid_gid(pid);
        if (at && ::fstat(at.get(), &st) == 0 && S_ISSOCK(st.st_mode) && ids.uid && st.st_uid == *ids.uid) return;
    } catch (const std::exception&) {
        // No view of its root: treat like a missing socket.
    }
    throw AttachRefused(fmt::format(
        "refusing to attach to pid {}: it does not catch SIGQUIT and has no attach socket {} (a JVM started with "
        "-Xrs and no attach listener, one still starting, or not a JVM); the attach signal would terminate it",
        pid, socket));
}

CmdResult run_jattach(const std::string& jattach, int pid, const std::vector<std::string>& args,
                      std::optional<double> timeout_seconds, size_t max_output) {
    std::string program;
    try {
        // Run as root: only a program no other user can have put or changed there.
        try {
            program = trusted_file(jattach);
        } catch (const UntrustedPath& e) {
            // Converted so that an untrusted binary and an unsuitable target leave through the
            // same handler below.
            throw AttachRefused(e.what());
        }
        check_attach_safe(pid);
    } catch (const AttachRefused& e) {
        get_logger("utils")->warn("{}", e.what());
        CmdResult refused;
        refused.code = -1;
        refused.err = e.what();
        return refused;
    }
    // The path returned by trusted_file is executed, not the one passed in.
    std::vector<std::string> argv{program, std::to_string(pid)};
    argv.insert(argv.end(), args.begin(), args.end());
    CmdResult result = run_cmd(argv, timeout_seconds.value_or(JATTACH_TIMEOUT), max_output);
    // Whatever jattach itself wrote to its error output is kept; the time-out text only fills an
    // empty one.
    if (result.timed_out && result.err.empty())
        result.err = fmt::format("jattach gave no answer within {} s", timeout_seconds.value_or(JATTACH_TIMEOUT));
    return result;
}

std::optional<long> load_return_code(const std::string& out) {
    auto lines = split_lines(out);
    for (auto raw : lines) {
        std::string_view line = strip(raw);
        static constexpr std::string_view PREFIX = "return code:";
        if (line.substr(0, PREFIX.size()) != PREFIX) continue;
        std::string value(strip(line.substr(PREFIX.size())));
        char* end = nullptr;
        errno = 0;
        long code = std::strtol(value.c_str(), &end, 10);
        // "return code: 12x" stops at the 'x' and gives nothing, without trying the "0" fallback
        // below. errno is cleared beforehand because strtol sets it on overflow but does not reset
        // it on success.
        if (value.empty() || *end != '\0' || errno != 0) return std::nullopt;
        return code;
    }
    // Stripping the whole output first keeps trailing blank lines from hiding a final "0".
    std::string_view all = strip(out);
    if (!all.empty()) {
        auto rest = split_lines(all);
        if (strip(rest.back()) == "0") return 0;
    }
    return std::nullopt;
}

std::string strip_attach_header(const std::string& out) {
    auto lines = split_lines(out);
    size_t first = 0;
    // Stops at the first other line, so the same words further down in the output are kept.
    while (first < lines.size()) {
        std::string_view l = strip(lines[first]);
        if (l.rfind("Connected to remote JVM", 0) == 0 || l.rfind("JVM response code", 0) == 0) {
            ++first;
        } else {
            break;
        }
    }
    std::string rest;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first) rest += '\n';
        rest.append(lines[i]);
    }
    return std::string(strip(rest));
}

}  // namespace common
