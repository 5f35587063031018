// What other local users (or a hostile container) can plant on the tools' way: directories of
// theirs on the store directory's path, swaps during a run, device nodes at paths the tools
// read or write, and programs in the tools directory.
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdio>
#include <csignal>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/confine.h"
#include "common/fd.h"
#include "common/jattach.h"
#include "common/proc_utils.h"
#include "common/store_dir.h"
#include "common/trusted_path.h"
#include "testing/support/hostile_files.h"
#include "testing/support/test_support.h"

using common::ConfineError;
using common::Existing;
using common::HeldDirectory;
using common::TargetRoot;
namespace fs = std::filesystem;

namespace {

constexpr uid_t OTHER = 65534;
constexpr uid_t TARGET_USER = 1000;

void mkdir_as(const std::string& path, uid_t uid, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void symlink_as(const std::string& target, const std::string& path, uid_t uid) {
    fs::create_directories(fs::path(path).parent_path());
    fs::create_symlink(target, path);
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
}

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user"

}  // namespace

// The ways a directory is held: made afresh for a run's deployment, kept for the target's user
// across runs, entered when it must already be there, and the tool's own output directory on the
// host (its root the real "/", so the fixture sits at its absolute path).
namespace {
struct Mode {
    const char* name;
    std::function<HeldDirectory(const std::string& root, const std::string& path)> open;
};
const std::vector<Mode>& modes() {
    static const std::vector<Mode> all = {
        {"made afresh", [](const std::string& r, const std::string& p) { return HeldDirectory::create(TargetRoot::at(r), p); }},
        {"kept for the target's user",
         [](const std::string& r, const std::string& p) {
             return HeldDirectory::create(TargetRoot::at(r), p, Existing::KEEP_OR_REPLACE, TARGET_USER);
         }},
        {"existing", [](const std::string& r, const std::string& p) { return HeldDirectory::open_existing(TargetRoot::at(r), p, TARGET_USER); }},
        {"tool's own on the host", [](const std::string& r, const std::string& p) { return common::open_store_dir(r + p); }},
    };
    return all;
}
}  // namespace

// One table of what other users can plant on the way to the held directory or in it, run against
// every mode: refused before anything is made, or held with every later call staying below the
// held descriptor. The victim (a directory and a root-only file outside) never changes.
TEST(HeldDirectory, HostileLayoutsInEveryMode) {
    REQUIRE_ROOT();
    const std::string P = "/tmp/quenlo/teskel/42";
    struct Layout {
        const char* name;
        std::function<void(const std::string& root, const std::string& victim)> plant;
        const char* refusal;  // nullptr: the directory is held
        std::function<void(const std::string& root, const std::string& victim)> during = nullptr;  // after the open
    };
    const std::vector<Layout> layouts = {
        {"another user's link on the way",
         [](const std::string& r, const std::string& v) {
             fs::remove_all(r + "/tmp/quenlo/teskel");
             symlink_as(v, r + "/tmp/quenlo/teskel", OTHER);
         },
         "refusing to follow a link of another user: "},
        {"a parent of another user", [](const std::string& r, const std::string&) { mkdir_as(r + "/tmp/quenlo", OTHER, 0755); },
         "directory belongs to another user: "},
        {"a parent others can write",
         [](const std::string& r, const std::string&) { mkdir_as(r + "/tmp/quenlo/teskel", 0, 0777); },
         "directory is writable by other users: "},
        {"a root link through another user's directory",
         [](const std::string& r, const std::string& v) {
             mkdir_as(v + "/theirs/teskel", OTHER, 0755);
             ASSERT_EQ(::chown((v + "/theirs").c_str(), OTHER, OTHER), 0);
             fs::remove_all(r + "/tmp/quenlo/teskel");
             // Absolute: inside a target's root it names the root's own copy, made alike below.
             fs::create_directories(r + v + "/theirs/teskel/42");
             ASSERT_EQ(::chown((r + v + "/theirs").c_str(), OTHER, OTHER), 0);
             symlink_as(v + "/theirs/teskel", r + "/tmp/quenlo/teskel", 0);
         },
         "directory belongs to another user: "},
        {"a FIFO and a hard link of root's file in the directory",
         [](const std::string& r, const std::string& v) {
             ASSERT_EQ(::mkfifo((r + "/tmp/quenlo/teskel/42/events").c_str(), 0666), 0);
             ASSERT_EQ(::link((v + "/private").c_str(), (r + "/tmp/quenlo/teskel/42/hard").c_str()), 0);
         },
         nullptr},
        {"a swap during the run", [](const std::string&, const std::string&) {}, nullptr,
         [](const std::string& r, const std::string& v) {
             fs::rename(r + "/tmp/quenlo/teskel/42", r + "/tmp/moved");
             fs::create_symlink(v, r + "/tmp/quenlo/teskel/42");
         }},
    };
    for (const auto& mode : modes()) {
        for (const auto& layout : layouts) {
            SCOPED_TRACE(std::string(mode.name) + ": " + layout.name);
            testsupport::TempDir dir;
            const std::string root = dir / "root", victim = dir / "victim";
            mkdir_as(root + "/tmp", 0, 01777);
            mkdir_as(root + P, 0, 0755);
            testsupport::write_file(victim + "/keep", "keep\n");
            testsupport::write_file(victim + "/private", "root only\n");
            ASSERT_EQ(::chmod((victim + "/private").c_str(), 0600), 0);
            layout.plant(root, victim);
            const auto before = testsupport::tree_snapshot(victim);
            std::optional<HeldDirectory> held;
            try {
                held.emplace(mode.open(root, P));
                EXPECT_EQ(layout.refusal, nullptr) << "accepted";
            } catch (const ConfineError& e) {
                ASSERT_NE(layout.refusal, nullptr) << e.what();
                EXPECT_NE(std::string(e.what()).find(layout.refusal), std::string::npos) << e.what();
            }
            if (held) {
                if (layout.during) layout.during(root, victim);
                EXPECT_THROW(held->open_file("events"), ConfineError);  // a FIFO, never waited on, or missing
                EXPECT_THROW(held->open_file("hard"), ConfineError);
                held->write_file("events", "ours");
                common::Fd out = held->create_file("jvm_metrics.jsonl");
                ASSERT_EQ(::write(out.get(), "m\n", 2), 2);
                held->chown_tree(TARGET_USER, TARGET_USER);
                EXPECT_TRUE(held->remove("events"));
                held->remove();
            }
            EXPECT_EQ(testsupport::tree_snapshot(victim), before);
            struct stat st {};
            ASSERT_EQ(::stat((victim + "/private").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            if (layout.during && held) {
                EXPECT_TRUE(fs::is_symlink(root + P));  // what was planted stays; the moved directory emptied
                EXPECT_TRUE(fs::is_empty(root + "/tmp/moved"));
            }
        }
    }
}

// Decided: links are followed only when root or the tool's user owns them. The owner of a
// target's root (a container's root user in its own user namespace) owns the directories there,
// which the walk accepts, but its links could aim at a host directory bound into the container
// that it cannot change itself: refused in every mode that walks a target's root.
TEST(HeldDirectory, LinksOfTheRootsOwnerAreNotFollowed) {
    REQUIRE_ROOT();
    for (const auto& mode : modes()) {
        if (std::string(mode.name) == "tool's own on the host") continue;  // its root is root's "/"
        SCOPED_TRACE(mode.name);
        testsupport::TempDir dir;
        const std::string root = dir / "root";
        mkdir_as(root, TARGET_USER, 0755);
        mkdir_as(root + "/tmp", TARGET_USER, 01777);
        mkdir_as(root + "/data/quenlo/teskel/42", TARGET_USER, 0755);
        symlink_as("/data/quenlo", root + "/tmp/quenlo", TARGET_USER);
        try {
            mode.open(root, "/tmp/quenlo/teskel/42");
            ADD_FAILURE() << "accepted";
        } catch (const ConfineError& e) {
            EXPECT_STREQ(e.what(), "refusing to follow a link of another user: /tmp/quenlo");
        }
        // Its directories are walked: the same path without the link is held.
        mkdir_as(root + "/srv/quenlo/teskel/42", TARGET_USER, 0755);
        EXPECT_NO_THROW(mode.open(root, "/srv/quenlo/teskel/42"));
    }
}

// Decided, for what already holds the directory's name: a directory is kept only when it is the
// tool's, the root owner's or the target user's and writable by no one else. Anything else is
// removed where a mode replaces leftovers, refused where the operator named the path (it may hold
// someone's data), and refused in every mode in a directory others may write (a sticky /tmp),
// where it may be another user's work.
TEST(HeldDirectory, WhatHoldsTheNameIsKeptReplacedOrRefused) {
    REQUIRE_ROOT();
    enum Outcome { KEPT, FRESH, REFUSED };
    struct Leftover {
        const char* name;
        const char* path;
        uid_t owner;
        mode_t mode;
        std::map<std::string, Outcome> by_mode;
    };
    const std::vector<Leftover> leftovers = {
        {"another user's in a shared parent", "/tmp/42", OTHER, 0755,
         {{"made afresh", REFUSED}, {"kept for the target's user", REFUSED}, {"existing", REFUSED}, {"tool's own on the host", REFUSED}}},
        {"another user's", "/tmp/quenlo/teskel/42", OTHER, 0755,
         {{"made afresh", FRESH}, {"kept for the target's user", FRESH}, {"existing", REFUSED}, {"tool's own on the host", REFUSED}}},
        {"root's, writable by all", "/tmp/quenlo/teskel/42", 0, 0777,
         {{"made afresh", FRESH}, {"kept for the target's user", FRESH}, {"existing", REFUSED}, {"tool's own on the host", REFUSED}}},
        {"the target user's", "/tmp/quenlo/teskel/42", TARGET_USER, 0755,
         {{"made afresh", FRESH}, {"kept for the target's user", KEPT}, {"existing", KEPT}, {"tool's own on the host", REFUSED}}},
        {"root's", "/tmp/quenlo/teskel/42", 0, 0755,
         {{"made afresh", FRESH}, {"kept for the target's user", KEPT}, {"existing", KEPT}, {"tool's own on the host", KEPT}}},
    };
    for (const auto& mode : modes()) {
        for (const auto& l : leftovers) {
            SCOPED_TRACE(std::string(mode.name) + ": " + l.name);
            testsupport::TempDir dir;
            const std::string root = dir / "root";
            mkdir_as(root + "/tmp", 0, 01777);
            mkdir_as(root + "/tmp/quenlo/teskel", 0, 0755);
            testsupport::write_file(root + l.path + "/theirs", "theirs\n");
            mkdir_as(root + l.path, l.owner, l.mode);
            const auto before = testsupport::tree_snapshot(root + "/tmp");
            const Outcome expected = l.by_mode.at(mode.name);
            try {
                auto held = mode.open(root, l.path);
                EXPECT_NE(expected, REFUSED);
                EXPECT_EQ(held.list().size(), expected == KEPT ? 1u : 0u);
            } catch (const ConfineError& e) {
                EXPECT_EQ(expected, REFUSED) << e.what();
                EXPECT_EQ(testsupport::tree_snapshot(root + "/tmp"), before);
            }
        }
    }
}

// Decided: a directory made by the walk gets exactly the mode asked for, whatever the umask, and
// must be the tool's own once opened.
TEST(HeldDirectory, FreshDirectoriesGetExactlyTheirMode) {
    testsupport::TempDir dir;
    const mode_t old = ::umask(077);
    auto held = HeldDirectory::create(TargetRoot::at(dir.path()), "/a/b", Existing::REPLACE, std::nullopt, 0751);
    auto kept = HeldDirectory::create(TargetRoot::at(dir.path()), "/a/c", Existing::KEEP, std::nullopt, 0700);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_EQ(::stat((dir / "a/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Decided: the tool's own output directory given relatively is walked from "/" like any other,
// so a working directory of another user is no longer taken on trust.
TEST(HeldDirectory, RelativeStorePathsAreCheckedFromTheRoot) {
    REQUIRE_ROOT();
    testsupport::TempDir dir;
    mkdir_as(dir / "theirs", OTHER, 0755);
    mkdir_as(dir / "mine", 0, 0755);
    const auto cwd = fs::current_path();
    fs::current_path(dir / "theirs");
    EXPECT_THROW(common::open_store_dir("out"), ConfineError);
    EXPECT_FALSE(fs::exists(dir / "theirs/out"));
    fs::current_path(dir / "mine");
    EXPECT_NO_THROW(common::open_store_dir("out/1"));
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(dir / "mine/out/1"));
}

// The directory is made afresh and held: a rename and a link planted at its name during the run
// redirect no write, and the removal at the end leaves what was planted alone.
TEST(HeldDirectory, SwapDuringTheRunRedirectsNothing) {
    testsupport::TempDir dir;
    const std::string root = dir / "root";
    testsupport::write_file(root + "/tmp/quenlo/vorlan/42/stale", "old run\n");
    testsupport::write_file(root + "/victim/keep", "keep\n");
    // A root-owned link on the way is followed, inside the root.
    fs::create_directories(root + "/var/tmp");
    fs::create_symlink("/var/tmp", root + "/tmp/elsewhere");

    HeldDirectory held = HeldDirectory::create(TargetRoot::at(root), "/tmp/quenlo/vorlan/42");
    EXPECT_FALSE(fs::exists(root + "/tmp/quenlo/vorlan/42/stale"));
    const auto victim = testsupport::tree_snapshot(root + "/victim");

    fs::rename(root + "/tmp/quenlo/vorlan/42", root + "/tmp/moved");
    fs::create_symlink("/victim", root + "/tmp/quenlo/vorlan/42");
    held.inside().write_file("/arthas.properties", "x=1\n", 0600);
    held.inside().make_directories("/lib");
    held.inside().write_file("/lib/a.jar", "jar");
    EXPECT_EQ(testsupport::read_file(root + "/tmp/moved/arthas.properties"), "x=1\n");
    EXPECT_TRUE(fs::exists(root + "/tmp/moved/lib/a.jar"));
    held.remove();
    EXPECT_EQ(testsupport::tree_snapshot(root + "/victim"), victim);
    EXPECT_TRUE(fs::is_symlink(root + "/tmp/quenlo/vorlan/42"));
    EXPECT_TRUE(fs::is_empty(root + "/tmp/moved"));

    HeldDirectory other = HeldDirectory::create(TargetRoot::at(root), "/tmp/elsewhere/7");
    EXPECT_TRUE(fs::is_directory(root + "/var/tmp/7"));
    other.remove();
    EXPECT_FALSE(fs::exists(root + "/var/tmp/7"));
}

// A character node whose major has no driver: opening it fails with ENXIO, so any open that
// reaches the driver shows. Every read and write path must refuse it first.
TEST(DeviceNodes, NeverOpenedBeforeTheTypeIsKnown) {
    testsupport::TempDir dir;
    const std::string root = dir / "root";
    const std::string node = root + "/tmp/node";
    if (auto why = testsupport::make_driverless_node(node)) GTEST_SKIP() << *why;
    auto tr = TargetRoot::at(root);
    auto refused = [&](const std::function<void()>& f, const char* what) {
        SCOPED_TRACE(what);
        errno = 0;
        try {
            f();
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
        }
    };
    refused([&] { tr.read_file("/tmp/node"); }, "read_file");
    refused([&] { tr.copy_file_in(node, "/tmp/copy"); }, "copy_file_in source");
    fs::create_symlink("/tmp/node", root + "/tmp/link");
    refused([&] { tr.read_file("/tmp/link"); }, "read_file through a link");
    for (const char* p : {"/tmp/node", "/tmp/link"}) {
        common::Fd fd(tr.open_for_read(p, O_RDONLY | O_NONBLOCK));
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, EINVAL) << p;
    }
    common::Fd host(common::open_regular(node, O_RDONLY | O_NONBLOCK));
    EXPECT_FALSE(host);
    EXPECT_EQ(errno, EINVAL);
    // A write replaces the node by a new file without opening it (an open would fail with ENXIO).
    EXPECT_NO_THROW(tr.write_file("/tmp/node", "x"));
    EXPECT_EQ(testsupport::read_file(node), "x");
}

// jattach runs as root: it, its directory and every directory above must be root's (or the
// tool user's) and writable by no one else. A refused program never runs.
TEST(TrustedTools, PlantedOrWritableJattachNeverRuns) {
    REQUIRE_ROOT();
    // A target that catches SIGQUIT, so only the tools' trust decides.
    auto target = testsupport::ChildProcess::spawn({"sh", "-c", "trap 'echo quit' QUIT; echo READY; while :; do sleep 1; done"});
    ASSERT_TRUE(target.wait_for_line("READY"));
    struct Case {
        const char* name;
        std::function<void(const std::string& packages, const std::string& base)> plant;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"all root's", [](const std::string&, const std::string&) {}, true},
        {"directory of another user", [](const std::string& p, const std::string&) { ASSERT_EQ(::chown(p.c_str(), OTHER, OTHER), 0); }, false},
        {"directory writable by all", [](const std::string& p, const std::string&) { ASSERT_EQ(::chmod(p.c_str(), 0777), 0); }, false},
        {"parent writable by all", [](const std::string&, const std::string& b) { ASSERT_EQ(::chmod(b.c_str(), 0777), 0); }, false},
        {"jattach writable by all",
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(::chmod((p + "/jattach-" + common::get_arch()).c_str(), 0777), 0);
         },
         false},
        {"jattach a link to another user's program",
         [](const std::string& p, const std::string& b) {
             const std::string j = p + "/jattach-" + common::get_arch();
             fs::create_directories(b + "/other");
             fs::rename(j, b + "/other/jattach");
             ASSERT_EQ(::chown((b + "/other/jattach").c_str(), OTHER, OTHER), 0);
             fs::create_symlink(b + "/other/jattach", j);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string base = dir / "work";
        const std::string packages = base + "/java_packages";
        const std::string marker = dir / "ran";
        fs::create_directories(packages);
        ::chmod(base.c_str(), 0755);
        ::chmod(packages.c_str(), 0755);
        const std::string jattach = packages + "/jattach-" + common::get_arch();
        testsupport::write_file(jattach, "#!/bin/sh\ntouch " + marker + "\necho 0\n");
        ::chmod(jattach.c_str(), 0755);
        c.plant(packages, base);
        auto result = common::run_jattach(common::jattach_executable(packages), target.pid(), {"properties"}, 10);
        EXPECT_EQ(fs::exists(marker), c.runs) << result.err;
        if (!c.runs) {
            EXPECT_EQ(result.code, -1);
            EXPECT_NE(result.err.find("refusing to use"), std::string::npos) << result.err;
        }
    }
}

// The report file (-j FILE) in a shared directory: whatever another user put at the name is
// refused without blocking and left as it was; otherwise a private new file takes the name.
TEST(PrivateFile, ReplacesOnlyTheToolsOwnRegularFile) {
    REQUIRE_ROOT();
    for (const auto& c : testsupport::hostile_files()) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string victim = dir / "victim";
        testsupport::write_file(victim, "victim\n");
        const std::string at = dir / "report.json";
        c.plant(at, victim);
        const auto before = testsupport::tree_snapshot(dir.path());
        EXPECT_THROW(common::replace_file_privately(at, "{}"), common::UntrustedPath);
        EXPECT_EQ(testsupport::tree_snapshot(dir.path()), before);
    }
    testsupport::TempDir dir;
    const std::string at = dir / "report.json";
    common::replace_file_privately(at, "one");
    testsupport::write_file(at, "old");
    common::replace_file_privately(at, "two");
    EXPECT_EQ(testsupport::read_file(at), "two");
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The directory of a -j document is held from a walk that follows only links of root or the
// tool's user: another user's link on the way to the file is refused, and root's own link (as
// /lib -> usr/lib on a merged-/usr system) still leads where it points.
TEST(PrivateFile, OnlyTrustedLinksLeadToTheDirectory) {
    REQUIRE_ROOT();
    testsupport::TempDir dir;
    const std::string victim_dir = dir / "victim";
    testsupport::write_file(victim_dir + "/keep", "keep\n");
    fs::create_directories(dir / "user");
    ASSERT_EQ(::chown((dir / "user").c_str(), OTHER, OTHER), 0);
    fs::create_symlink(victim_dir, dir / "user/out");
    ASSERT_EQ(::lchown((dir / "user/out").c_str(), OTHER, OTHER), 0);
    const auto before = testsupport::tree_snapshot(victim_dir);
    for (const std::string& at : {dir / "user/out/report.json", dir / "user/out/../out/report.json"}) {
        SCOPED_TRACE(at);
        EXPECT_THROW(common::replace_file_privately(at, "{}"), common::UntrustedPath);
        EXPECT_EQ(testsupport::tree_snapshot(victim_dir), before);
    }
    // In the user's own directory (no link on the way) the file is written, and stays root's.
    common::replace_file_privately(dir / "user/report.json", "{}");
    EXPECT_EQ(testsupport::read_file(dir / "user/report.json"), "{}");

    fs::create_symlink(victim_dir, dir / "roots-link");
    common::replace_file_privately(dir / "roots-link/report.json", "{}");
    EXPECT_EQ(testsupport::read_file(victim_dir + "/report.json"), "{}");
}

// The SIGQUIT safety check of a target that does not catch SIGQUIT: only a socket of the
// target's own user at /tmp/.java_pid<N> stands for a listening JVM; a planted file or another
// user's socket is refused. Each refused case also goes through the attach tool itself, which
// would send the target SIGQUIT had the check let it run: the target lives on.
TEST(AttachSafety, OnlyTheTargetsOwnSocketCounts) {
    REQUIRE_ROOT();
    const bool have_jattach = ::access("/usr/bin/jattach", X_OK) == 0;
    auto make_socket = [](const std::string& path, uid_t owner) {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(s);
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        bool safe;
    };
    const std::vector<Case> cases = {
        {"nothing there", [](const std::string&) {}, false},
        {"a planted regular file", [](const std::string& path) { testsupport::write_file(path, ""); }, false},
        {"another user's socket", [&](const std::string& path) { make_socket(path, OTHER); }, false},
        {"a link to the target's socket",
         [&](const std::string& path) {
             make_socket(path + ".real", 0);
             fs::create_symlink(path + ".real", path);
         },
         false},
        {"the target user's socket", [&](const std::string& path) { make_socket(path, 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = testsupport::ChildProcess::spawn({"sleep", "60"});
        const std::string path = "/tmp/.java_pid" + std::to_string(target.pid());
        c.plant(path);
        if (c.safe) {
            EXPECT_NO_THROW(common::check_attach_safe(target.pid()));
        } else {
            EXPECT_THROW(common::check_attach_safe(target.pid()), common::AttachRefused);
            if (have_jattach) {
                auto r = common::run_jattach("/usr/bin/jattach", target.pid(), {"properties"}, 5);
                EXPECT_EQ(r.code, -1) << r.out << r.err;
            }
        }
        EXPECT_TRUE(target.running());
        fs::remove(path);
        fs::remove(path + ".real");
        // A SIGQUIT sent on the way would be taken before the SIGTERM (lower signals first).
        const int status = target.stop();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    }
}
