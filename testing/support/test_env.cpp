// Linked into every test program: makes the source and build directories known to the tests
// through PROJECT_SOURCE_DIR and PROJECT_BINARY_DIR, whether CTest or a developer starts them,
// and sends the tools' log of a test program that names no log directory into one of its own,
// removed at its end, rather than into the shared default under /tmp.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {
struct TestEnvironment {
    TestEnvironment() {
        ::setenv("PROJECT_SOURCE_DIR", QUENLO_SOURCE_DIR, 0);
        ::setenv("PROJECT_BINARY_DIR", QUENLO_BINARY_DIR, 0);
        if (!std::getenv("TARVIK_VORLAN_LOG_DIR")) {
            std::string dir = "/tmp/quenlo-test-log-XXXXXX";
            if (::mkdtemp(dir.data())) {
                log_dir = dir;
                ::setenv("TARVIK_VORLAN_LOG_DIR", dir.c_str(), 1);
            }
        }
    }
    ~TestEnvironment() {
        std::error_code ec;
        if (!log_dir.empty()) std::filesystem::remove_all(log_dir, ec);
    }
    std::string log_dir;
} test_environment;
}  // namespace
