// The upload watch's rules, with passes a few milliseconds apart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/fd.h"
#include "testing/support/test_support.h"
#include "vorlan/profiling/upload_watch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vorlan {
namespace {

// The sleeps below are multiples of this interval, so a test that expects nothing to happen still
// gives the watch several passes.
constexpr auto FAST = 20ms;

// Records what the watch hands over. The upload runs on the watch's thread, so the tests poll
// through count(), which takes the mutex, and read seen and paths directly only after finish() has
// joined the result.
struct Uploads {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // name, content
    std::vector<std::string> paths;
    std::atomic<int> calls{0};
    // Number of calls refused from the start. It is a plain int, so set it before the Watch is
    // constructed.
    int fail_first = 0;

    // The returned function keeps a pointer to this object, so Uploads has to be declared before
    // the Watch that uses it and is then destroyed after it.
    UploadFunction function() {
        return [this](int fd, const std::string& path) {
            std::lock_guard<std::mutex> lock(mutex);
            paths.push_back(path);
            // The old value is compared: with fail_first = 2 the calls that see 0 and 1 are
            // refused and the third, seeing 2, is read. A refused call is already in paths but
            // never reaches seen.
            if (calls++ < fail_first) return false;
            std::string content;
            EXPECT_TRUE(common::read_all(fd, content));
            seen.emplace_back(fs::path(path).filename().string(), content);
            return true;
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

// Members are initialised in declaration order, so root must stay ahead of dir and path, which are
// built from it. dir is the held handle given to the watch; path names the same directory for the
// test's own file operations.
struct Store {
    testsupport::TempDir root{"quenlo-test-root"};
    common::HeldDirectory dir = common::HeldDirectory::create(common::TargetRoot::at(root.path()), "/store/42", common::Existing::KEEP_OR_REPLACE);
    std::string path = root.path() + "/store/42";
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs the watch on a thread; the last pass is asked for and awaited by finish().
struct Watch {
    WatchControl control;
    std::future<WatchResult> result;
    // The thread uses control through this and the store by reference, so a Watch must stay where
    // it was built and the store must outlive it. A null upload means the recordings are not
    // uploaded.
    Watch(const Store& s, const UploadFunction* upload, std::chrono::duration<double> interval = FAST) {
        result = std::async(std::launch::async, [&s, upload, interval, this] {
            return watch_and_upload(s.dir, s.path, upload, control, interval);
        });
    }
    WatchResult finish() {
        // The request has to precede get(), which would otherwise wait for a watch that has no
        // reason to end. get() also empties the future, so finish() works once.
        control.request_last_pass();
        return result.get();
    }
    // Covers a test that left early through a failed ASSERT: the destructor of a future from
    // std::async waits for its thread, which would go on running without the request.
    ~Watch() {
        if (result.valid()) finish();
    }
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    // The condition is tried before the deadline is looked at, so it is tested at least once, then
    // about every 5 ms.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(UploadWatch, OnlyRegularRecordingsAreUploadedAndThenDeleted) {
    Store s;
    testsupport::TempDir host{"quenlo-test-host"};
    testsupport::write_file(host / "secret", "host secret\n");
    testsupport::write_file(s.file("1-0001.jfr.gz"), "gz one");
    testsupport::write_file(s.file("plain.jfr"), "not compressed");
    testsupport::write_file(s.file("vesk.log"), "log");
    fs::create_symlink(host / "secret", s.file("link.jfr.gz"));
    // A second name of a host file (possible where fs.protected_hardlinks is 0).
    fs::create_hard_link(host / "secret", s.file("hard.jfr.gz"));
    // Opening a FIFO for reading normally blocks until a writer comes, so a watch that simply
    // opened each matching name would hang here.
    ASSERT_EQ(::mkfifo(s.file("fifo.jfr.gz").c_str(), 0600), 0);
    Uploads uploads;
    auto upload = uploads.function();
    Watch w(s, &upload);
    // Waits for the deletion, not the upload, because the deletion is the last step for a
    // recording.
    ASSERT_TRUE(eventually([&] { return !fs::exists(s.file("1-0001.jfr.gz")); }));
    auto result = w.finish();

    ASSERT_EQ(uploads.seen.size(), 1u);
    EXPECT_EQ(uploads.seen[0], std::make_pair(std::string("1-0001.jfr.gz"), std::string("gz one")));
    // paths also holds refused calls, so a single entry proves that the other files were never
    // offered at all.
    EXPECT_EQ(uploads.paths, std::vector<std::string>{s.file("1-0001.jfr.gz")});
    // symlink_status looks at the link itself, so the check does not depend on the link's target.
    for (const char* kept : {"plain.jfr", "vesk.log", "link.jfr.gz", "hard.jfr.gz", "fifo.jfr.gz"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(s.file(kept)))) << kept;
    EXPECT_TRUE(result.left.empty());
    EXPECT_FALSE(result.directory_gone);
}

TEST(UploadWatch, AFailedUploadIsRetriedInTheNextPass) {
    Store s;
    testsupport::write_file(s.file("a.jfr.gz"), "a");
    Uploads uploads;
    uploads.fail_first = 2;
    auto upload = uploads.function();
    Watch w(s, &upload);
    ASSERT_TRUE(eventually([&] { return uploads.count() == 1; }));
    w.finish();
    // Two refused calls and one accepted; a fourth would mean that the file was offered again
    // after its success.
    EXPECT_EQ(uploads.calls.load(), 3);
    EXPECT_FALSE(fs::exists(s.file("a.jfr.gz")));
}

TEST(UploadWatch, AFileIsTakenOncePerNameAndModificationTime) {
    Store s;
    testsupport::write_file(s.file("a.jfr.gz"), "first");
    const timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, s.file("a.jfr.gz").c_str(), when, 0), 0);
    Uploads uploads;
    auto upload = uploads.function();
    Watch w(s, &upload);
    ASSERT_TRUE(eventually([&] { return uploads.count() == 1; }));

    // Same name and time again: passed over in every pass.
    testsupport::write_file(s.file("a.jfr.gz"), "same key");
    ASSERT_EQ(::utimensat(AT_FDCWD, s.file("a.jfr.gz").c_str(), when, 0), 0);
    std::this_thread::sleep_for(FAST * 5);
    EXPECT_EQ(uploads.count(), 1u);
    EXPECT_TRUE(fs::exists(s.file("a.jfr.gz")));

    // A new time makes it a new recording.
    const timespec later[2] = {{1700000100, 0}, {1700000100, 0}};
    // Only the time changes and the content stays "same key", so the second upload is due to the
    // time alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, s.file("a.jfr.gz").c_str(), later, 0), 0);
    ASSERT_TRUE(eventually([&] { return uploads.count() == 2; }));
    w.finish();
    EXPECT_EQ(uploads.seen[1].second, "same key");
}

TEST(UploadWatch, TheLastPassRunsAtOnceAndNamesWhatCouldNotBeUploaded) {
    Store s;
    Uploads uploads;
    auto upload = uploads.function();
    // With 30 s between passes, only the request made by finish() can bring the upload within the
    // 5 s checked below.
    Watch w(s, &upload, 30s);
    std::this_thread::sleep_for(100ms);  // the first pass is over; the next would be 30 s away
    testsupport::write_file(s.file("at-stop.jfr.gz"), "last");
    auto started = std::chrono::steady_clock::now();
    auto result = w.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_EQ(uploads.seen.size(), 1u);
    EXPECT_EQ(uploads.seen[0].first, "at-stop.jfr.gz");
    EXPECT_TRUE(result.left.empty());

    Store refused;
    testsupport::write_file(refused.file("x.jfr.gz"), "x");
    Uploads none;
    // Far more refusals than there will be calls, so no upload succeeds and the file must be both
    // kept and named in left.
    none.fail_first = 1000;
    auto fail = none.function();
    Watch w2(refused, &fail, 30s);
    auto r2 = w2.finish();
    EXPECT_EQ(r2.left, std::vector<std::string>{"x.jfr.gz"});
    EXPECT_TRUE(fs::exists(refused.file("x.jfr.gz")));
}

TEST(UploadWatch, WithoutUploadTheRecordingsAreOnlySeen) {
    Store s;
    testsupport::write_file(s.file("a.jfr.gz"), "a");
    testsupport::write_file(s.file("b.jfr.gz"), "b");
    Watch w(s, nullptr);
    // Several passes see the same two files, yet left must name each of them once.
    std::this_thread::sleep_for(FAST * 3);
    auto result = w.finish();
    std::sort(result.left.begin(), result.left.end());
    EXPECT_EQ(result.left, (std::vector<std::string>{"a.jfr.gz", "b.jfr.gz"}));
    EXPECT_TRUE(fs::exists(s.file("a.jfr.gz")));
}

TEST(UploadWatch, AVanishedDirectoryEndsTheWatch) {
    Store s;
    Uploads uploads;
    auto upload = uploads.function();
    Watch w(s, &upload);
    std::this_thread::sleep_for(FAST * 2);
    fs::remove_all(s.path);
    // Waits on the future directly, since finish() would ask for a last pass and hide a watch that
    // does not end by itself. The get() below empties the future, so the destructor asks for
    // nothing.
    ASSERT_EQ(w.result.wait_for(5s), std::future_status::ready);  // no last pass asked for
    EXPECT_TRUE(w.result.get().directory_gone);

    Store gone;
    fs::remove_all(gone.path);
    WatchControl control;
    // Here the directory is gone before the first pass. The call runs on the test's own thread and
    // has to return without any request.
    auto result = watch_and_upload(gone.dir, gone.path, &upload, control, FAST);
    EXPECT_TRUE(result.directory_gone);
}

}  // namespace
}  // namespace vorlan
