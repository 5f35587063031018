// Linked into every test program: makes the source and build directories known to the tests
// through PROJECT_SOURCE_DIR and PROJECT_BINARY_DIR, whether CTest or a developer starts them.
#include <cstdlib>

namespace {
struct TestEnvironment {
    TestEnvironment() {
        ::setenv("PROJECT_SOURCE_DIR", QUENLO_SOURCE_DIR, 0);
        ::setenv("PROJECT_BINARY_DIR", QUENLO_BINARY_DIR, 0);
    }
} const test_environment;
}  // namespace
