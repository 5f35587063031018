// The checks on the directories down to the agent's store directory, over fixture trees owned and
// linked as a hostile local user or container could leave them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/confine.h"
#include "teskel/arthas_collector.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t NOBODY = 65534;
const std::string STORE = "/tmp/quenlo/teskel/42";

TEST(StoreDirectory, EveryDirectoryOnTheWayIsChecked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arrange;
        const char* problem;  // part of the reason, or nullptr when accepted
    };
    const Case cases[] = {
        {"root's tree under a sticky /tmp", [](const std::string&) {}, nullptr},
        {"quenlo made by another user",
         [](const std::string& r) { ASSERT_EQ(lchown((r + "/tmp/quenlo").c_str(), NOBODY, NOBODY), 0); },
         "/tmp/quenlo belongs to another user"},
        {"teskel writable by all",
         [](const std::string& r) { fs::permissions(r + "/tmp/quenlo/teskel", fs::perms::all); },
         "/tmp/quenlo/teskel is writable by other users"},
        {"store writable by all, sticky",
         [](const std::string& r) { ASSERT_EQ(chmod((r + STORE).c_str(), 01777), 0); },
         "/tmp/quenlo/teskel/42 is writable by other users"},
        {"store handed to the target's user",
         [](const std::string& r) { ASSERT_EQ(lchown((r + STORE).c_str(), NOBODY, NOBODY), 0); },
         "/tmp/quenlo/teskel/42 belongs to another user"},
        {"store is a link of another user",
         [](const std::string& r) {
             fs::remove_all(r + STORE);
             fs::create_directories(r + "/elsewhere");
             fs::create_symlink("/elsewhere", r + STORE);
             ASSERT_EQ(lchown((r + STORE).c_str(), NOBODY, NOBODY), 0);
         },
         "/tmp/quenlo/teskel/42 is a link"},
        {"store is a link of root", [](const std::string& r) {
             fs::remove_all(r + STORE);
             fs::create_directories(r + "/elsewhere");
             fs::create_symlink("/elsewhere", r + STORE);
         },
         "/tmp/quenlo/teskel/42 is a link"},
        {"root's link on the way", [](const std::string& r) {
             fs::rename(r + "/tmp/quenlo", r + "/var-quenlo");
             fs::create_symlink("/var-quenlo", r + "/tmp/quenlo");
         },
         nullptr},
        {"another user's link on the way", [](const std::string& r) {
             fs::rename(r + "/tmp/quenlo", r + "/var-quenlo");
             fs::create_symlink("/var-quenlo", r + "/tmp/quenlo");
             ASSERT_EQ(lchown((r + "/tmp/quenlo").c_str(), NOBODY, NOBODY), 0);
         },
         "/tmp/quenlo is a link of another user"},
        {"a file in place of a directory", [](const std::string& r) {
             fs::remove_all(r + "/tmp/quenlo/teskel");
             testsupport::write_file(r + "/tmp/quenlo/teskel", "x");
         },
         "/tmp/quenlo/teskel is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("teskel-store-check");
        const std::string r = dir.path();
        fs::create_directories(r + STORE);
        fs::permissions(r + "/tmp", fs::perms::all | fs::perms::sticky_bit);
        c.arrange(r);
        auto problem = teskel::store_dir_problem(common::TargetRoot::at(r), STORE);
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt);
        } else {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
}

}  // namespace
