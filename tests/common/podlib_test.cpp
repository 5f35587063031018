/*
 * Checks that the loader binds its functions from a shared library, reports load failures as
 * PodLookupError with exit status 1, and uses a fixed path when no work path is set.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "common/podinfo.h"

using namespace common;

// The stand-in exports, under their C names, every function the loader binds.
TEST(PodLibrary, StandInExportsWhatTheLoaderBinds) {
    void* h = ::dlopen(MERROW_STANDIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    for (const char* fn : POD_LIBRARY_FUNCTIONS) EXPECT_NE(::dlsym(h, fn), nullptr) << fn;
    ::dlclose(h);

    auto lib = load_pod_library(MERROW_STANDIN);
    EXPECT_TRUE(lib.get_pod_info && lib.get_containers_of_pod && lib.get_container_infos && lib.set_log_level);
    ::setenv("MERROW_STANDIN_JSON", "/nonexistent/answers.json", 1);
    // With no answers file to read, the bound function can still be called and returns null.
    EXPECT_EQ(lib.get_containers_of_pod(const_cast<char*>("x")), nullptr);
}

// The rows are a missing file, a library without SetLogLevel, and a file that is no library; the
// message must name the path or the function concerned.
TEST(PodLibrary, LoadFailuresEndTheRunWithStatusOne) {
    struct Case {
        std::string path;
        const char* text;
    } cases[] = {
        {"/nonexistent/tools/libmerrow.so", "/nonexistent/tools/libmerrow.so"},
        {MERROW_STANDIN_PARTIAL, "SetLogLevel"},
        {"/etc/hostname", "/etc/hostname"},
    };
    for (const auto& c : cases) {
        try {
            load_pod_library(c.path);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const PodLookupError& e) {
            EXPECT_EQ(e.exit_status(), 1);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

TEST(PodLibrary, WithoutWorkPathTheLibraryIsLookedForAtTools) {
    if (std::getenv("TARVIK_WORK_PATH")) GTEST_SKIP() << "TARVIK_WORK_PATH is set in this environment";
    EXPECT_EQ(podinfo_lib_path(), "/tools/libmerrow.so");
}
