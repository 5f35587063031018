// Whose malloc serves a process, from the dynamic linker's list or, lacking it, the maps; the
// files are this machine's own libraries.

#include "tramsel/malloc_provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace tramsel;

// The unreadable case shows that a library's name is not enough: a libjemalloc path that cannot be
// opened is no replacement.
TEST(MallocProvider, OnlyAReplacementAheadOfLibcTakesMalloc) {
    const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
    const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
    const std::string malloc_debug = "/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";
    for (const auto& f : {jemalloc, libc, malloc_debug})
        if (::access(f.c_str(), R_OK) != 0) GTEST_SKIP() << f << " not installed (libjemalloc2, libc6)";
    // The linker lists the executable first, under an empty name.
    const LinkMapEntry exe{0x555500000000, ""};
    // Gives each path one page, 0x10000 apart in argument order; the comma keeps the address step
    // inside the loop that has no braces.
    auto mapped = [](const std::vector<std::string>& paths) {
        MapsList maps;
        uint64_t at = 0x7f0000000000;
        for (const auto& p : paths) maps.push_back(MapsEntry{at, at + 0x1000, "r-xp", 0, p}), at += 0x10000;
        return maps;
    };
    // An empty link_map means there is no linker's list, and an empty expected means malloc stays
    // with libc. The second and fourth cases have the same maps, libc first, so the link map alone
    // makes their answers differ.
    struct Case {
        const char* name;
        std::optional<LinkMap> link_map;
        MapsList maps;
        std::optional<std::string> expected;
    } cases[] = {
        {"preloaded ahead of libc", LinkMap{exe, {1, jemalloc}, {2, libc}}, mapped({jemalloc, libc}), "libjemalloc.so.2"},
        // dlopen'ed after start: the linker finds libc's malloc first.
        {"loaded after libc", LinkMap{exe, {2, libc}}, mapped({libc, jemalloc}), std::nullopt},
        {"a wrapper that passes malloc on", LinkMap{exe, {1, malloc_debug}, {2, libc}}, mapped({malloc_debug, libc}),
         std::nullopt},
        {"no linker's list: any mapped one", std::nullopt, mapped({libc, jemalloc}), "libjemalloc.so.2"},
        {"unreadable file", LinkMap{exe, {1, "/nonexistent/libjemalloc.so.2"}, {2, libc}}, mapped({libc}), std::nullopt},
        {"glibc alone", LinkMap{exe, {2, libc}}, mapped({libc}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(malloc_replacement(-1, c.maps, c.link_map), c.expected) << c.name;
}
