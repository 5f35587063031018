// What the profiling run adds to a held target directory: the agent's jar copied in with its
// times and mode, the listing the upload watch walks, and noticing that the directory was removed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/confine.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(StoreDirectory, CopiesKeepTimesAndModeAndNeverWriteThroughALink) {
    testsupport::TempDir root("quenlo-test-root");
    testsupport::TempDir host("quenlo-test-host");
    testsupport::write_file(host / "halvern.jar", "jar bytes");
    ::chmod((host / "halvern.jar").c_str(), 0640);
    // The array holds the access time first and the modification time second, so the copy is
    // expected to show 1700000123 as st_mtim.
    const timespec when[2] = {{1700000000, 0}, {1700000123, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (host / "halvern.jar").c_str(), when, 0), 0);
    testsupport::write_file(host / "victim", "host data\n");

    auto dir = common::HeldDirectory::create(common::TargetRoot::at(root.path()), "/tmp/quenlo/java-profiler/42", common::Existing::KEEP_OR_REPLACE);
    const std::string store = root.path() + "/tmp/quenlo/java-profiler/42";
    // A copy that opened the existing name for writing would follow this link and overwrite
    // victim. The checks below want victim unchanged and a regular file in the link's place.
    fs::create_symlink(host / "victim", store + "/halvern.jar");  // planted before the copy
    dir.copy_file_in(host / "halvern.jar", "halvern.jar");
    EXPECT_EQ(testsupport::read_file(host / "victim"), "host data\n");
    EXPECT_FALSE(fs::is_symlink(store + "/halvern.jar"));
    EXPECT_EQ(testsupport::read_file(store + "/halvern.jar"), "jar bytes");
    struct stat st{};
    ASSERT_EQ(::stat((store + "/halvern.jar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000123);
    // An explicit mode wins over the source's: 0600 here, where the first copy passed none and
    // kept 0640.
    dir.copy_file_in(host / "halvern.jar", "configuration.toml", 0600);
    ASSERT_EQ(::stat((store + "/configuration.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THROW(dir.copy_file_in(host / "halvern.jar", "../escape"), common::ConfineError);

    auto names = dir.list();
    // The order of list() is not relied on. The exact match also shows that neither the replaced
    // link nor the refused ../escape left an extra entry.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"configuration.toml", "halvern.jar"}));
    EXPECT_FALSE(dir.removed());
    // The handle outlives the directory's name, so list() must then return nothing instead of
    // throwing.
    fs::remove_all(store);
    EXPECT_TRUE(dir.removed());
    EXPECT_TRUE(dir.list().empty());
}

}  // namespace
