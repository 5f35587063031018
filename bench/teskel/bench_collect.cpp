// bench-teskel-collect PID WINDOW_SECONDS STORE [thread-dump]: one collect run with a window of
// seconds (with Thread.print in every sample when asked); prints "<wall seconds of the whole run> <error count> <strategy>".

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
        auto doc = teskel::GCCollector(pid, options).run(window);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.3f %zu %s\n", wall, doc["errors"].size(), doc["strategy"].get<std::string>().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-teskel-collect: %s\n", e.what());
        return 1;
    }
}
