#pragma once
// What another local user can leave at a path a tool is about to write as root (a -j document):
// each plant either redirects a write (a link, a hard link to a victim), blocks an open (a
// FIFO) or is someone else's file. A writer must refuse all of them and leave the directory as
// it was.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/support/test_support.h"

namespace testsupport {

struct HostileFile {
    const char* name;
    // Plants at `at`; `victim` is a file of root's beside it.
    std::function<void(const std::string& at, const std::string& victim)> plant;
};

inline const std::vector<HostileFile>& hostile_files() {
    static const std::vector<HostileFile> all = {
        {"fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
        {"hard link", [](const std::string& at, const std::string& v) { ASSERT_EQ(::link(v.c_str(), at.c_str()), 0); }},
        {"another user's file",
         [](const std::string& at, const std::string&) {
             write_file(at, "theirs\n");
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         }},
        {"symlink", [](const std::string& at, const std::string& v) { std::filesystem::create_symlink(v, at); }},
    };
    return all;
}

}  // namespace testsupport
