#include "testing/oss_server/oss_standin.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/oss_client.h"

namespace testsupport {
namespace {

// A file that does not exist yields an empty list, so the request count is 0 before the first
// upload.
std::vector<nlohmann::json> read_lines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace

OssStandin::OssStandin() : OssStandin(Settings{}) {}

OssStandin::OssStandin(Settings settings) : settings_(std::move(settings)), dir_("oss-standin") {
    ChildProcess::Options options;
    options.env["OSS_STANDIN_SECRET"] = settings_.access_key_secret;
    options.env["OSS_STANDIN_TOKEN"] = settings_.security_token;
    child_.emplace(ChildProcess::spawn({OSS_STANDIN_BIN, "--dir", dir_.path(), "--key-id", settings_.access_key_id,
                                        "--region", settings_.region, "--clock-offset",
                                        std::to_string(settings_.clock_offset_s)},
                                       options));
    if (!child_->wait_for_line("LISTENING ", 20s)) throw std::runtime_error("the object storage stand-in did not start");
    const std::string& out = child_->output();
    // The prefix is 10 characters long and stoi stops at the first non-digit: "LISTENING 43121\n"
    // gives 43121.
    port_ = std::stoi(out.substr(out.find("LISTENING ") + 10));
}

// Must build the same name as the server's handle_put, the SHA-256 of "bucket/key" in hex, or
// stored objects will not be found.
std::string OssStandin::object_base(const std::string& bucket, const std::string& key) const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string name = bucket + "/" + key;
    EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr);
    return dir_.path() + "/objects/" + common::hex_lower(std::string_view(reinterpret_cast<char*>(md), len));
}

std::optional<std::string> OssStandin::object(const std::string& bucket, const std::string& key) const {
    const std::string path = object_base(bucket, key) + ".data";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return read_file(path);
}

std::optional<std::string> OssStandin::object_acl(const std::string& bucket, const std::string& key) const {
    const std::string path = object_base(bucket, key) + ".json";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return nlohmann::json::parse(read_file(path)).at("acl").get<std::string>();
}

std::vector<std::string> OssStandin::keys(const std::string& bucket) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/objects")) {
        // Each stored object has one .json file beside its .data file, so skipping other
        // extensions counts it once.
        if (entry.path().extension() != ".json") continue;
        auto meta = nlohmann::json::parse(read_file(entry.path().string()));
        if (meta.at("bucket") == bucket) out.push_back(meta.at("key").get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
}

size_t OssStandin::request_count() const { return read_lines(dir_.path() + "/requests.jsonl").size(); }

std::vector<std::string> OssStandin::refusal_codes() const {
    std::vector<std::string> out;
    for (const auto& r : read_lines(dir_.path() + "/requests.jsonl"))
        if (r.at("status") != 200) out.push_back(r.at("code").get<std::string>());
    return out;
}

// The server sets the pair before it answers, so the refusal is in force once this returns.
void OssStandin::refuse_uploads(int status, long count) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/.standin/refuse", std::to_string(status) + " " + std::to_string(count), "text/plain");
    if (!res || res->status != 200) throw std::runtime_error("the object storage stand-in did not take the refusal");
}

}  // namespace testsupport
