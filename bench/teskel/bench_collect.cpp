// bench-teskel-collect PID WINDOW_SECONDS STORE [thread-dump]: one collect run with a window of
// seconds (with Thread.print in every sample when asked). Prints
// "<wall seconds of the whole run> <error count> <strategy>" and then one line per step,
// "step <seconds> <name>", and one line per error, "error <stage>: <message>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "teskel/gc_collector.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: bench-teskel-collect PID WINDOW_SECONDS STORE [thread-dump]\n");
        return 2;
    }
    teskel::Options options;
    options.store_path = argv[3];
    options.enable_thread_dump = argc == 5 && std::string(argv[4]) == "thread-dump";
    const int pid = std::atoi(argv[1]);
    const int window = std::atoi(argv[2]);
    try {
        const auto start = std::chrono::steady_clock::now();
        teskel::GCCollector collector(pid, options);
        auto doc = collector.run(window);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.3f %zu %s\n", wall, doc["errors"].size(), doc["strategy"].get<std::string>().c_str());
        for (const auto& step : collector.step_times()) std::printf("step %.3f %s\n", step.seconds, step.step.c_str());
        for (const auto& error : doc["errors"])
            std::printf("error %s: %s\n", error.value("stage", "").c_str(), error.value("message", "").c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-teskel-collect: %s\n", e.what());
        return 1;
    }
}
