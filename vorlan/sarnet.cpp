/*
 * Builds a JSON profiling request from the options and posts it to a service on the loopback
 * address. The body is serialised once, and the same text is logged, sent and quoted in failure
 * messages. Failures to create the client or to complete the transfer are logged and thrown as
 * SarnetError. An answer from the service is logged as it came, without looking at its HTTP
 * status.
 */
#include "vorlan/sarnet.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/logging.h"

namespace vorlan {
namespace {

// libcurl may call this several times for one response, so the data is appended. Returning a
// number other than size * count would make it abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// The request carries these as JSON strings, not as JSON booleans.
const char* flag_text(bool on) { return on ? "true" : "false"; }

}  // namespace

int duration_minutes(int seconds) {
    // Rounds towards +infinity for negative values too, as a ceiling should.
    int q = seconds / 60;
    // Integer division truncates towards zero, so only a positive remainder needs the extra
    // minute: 61 gives 1 remainder 1, hence 2, while -61 gives -1 remainder -1 and stays -1.
    return (seconds % 60 > 0) ? q + 1 : q;
}

nlohmann::ordered_json sarnet_request_body(const Options& o, int pid) {
    nlohmann::ordered_json args;
    args["pid"] = pid;
    args["cpu"] = flag_text(o.cpu);
    args["mem"] = flag_text(o.memory);
    args["locks"] = flag_text(o.lock);
    args["native"] = flag_text(o.native);
    nlohmann::ordered_json body;
    body["module"] = "quorbin";
    body["args"] = std::move(args);
    body["java_store_path"] = o.store_path;
    body["duration"] = duration_minutes(o.duration);
    body["loop"] = -1;
    body["system_profiling"] = "true";
    return body;
}

void call_sarnet_to_profile(const Options& options, int pid, const std::string& port, long timeout_ms) {
    auto logger = common::get_logger("vorlan");
    // The global set-up runs once per process, before the first easy handle is created.
    static std::once_flag curl_init;
    std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // The replace handler substitutes invalid UTF-8, for example in the store path, where the
    // default would throw.
    const std::string data =
        sarnet_request_body(options, pid).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    logger->info("send request to sarnet server, data: {}", data);

    // Logs and builds the exception but does not throw it; the caller writes throw.
    auto fail = [&](const std::string& reason) {
        const std::string message = fmt::format("sarnet exec {} failed: {}", data, reason);
        logger->error("{}", message);
        return SarnetError(message);
    };
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw fail("cannot create an HTTP client");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    const std::string url = "http://127.0.0.1:" + port + "/liveConfigure";
    std::string response;
    // Starts empty so that the check after the transfer can tell whether libcurl wrote a detailed
    // message; otherwise the generic text for the code is used.
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // The service is local: a proxy from the environment must not take the request elsewhere.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer and does not copy the body, so data must live until the transfer
    // has ended.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        throw fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    }
    logger->info("Post sarnet api success, res = {}", response);
}

}  // namespace vorlan
