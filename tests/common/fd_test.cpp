#include "common/fd.h"

#include <fcntl.h>

#include <cerrno>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace {

std::string pattern_text(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// Whatever the file kind, read_all returns every byte once and appends to what is there.
TEST(ReadAll, RegularFilePipeAndProcfs) {
    testsupport::TempDir dir;
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{3} << 20, size_t{5} << 20}) {
        std::string data = pattern_text(size);
        testsupport::write_file(dir / "f", data);
        common::Fd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
        std::string out = "head:";
        ASSERT_TRUE(common::read_all(fd.get(), out));
        EXPECT_EQ(out, "head:" + data) << size;
    }

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // More than a pipe holds (the writer waits for the reader), and more than the size from which
    // the buffer grows onto huge pages, taking along what it holds.
    std::string data = pattern_text(5 << 20);
    std::thread writer([&] {
        for (size_t at = 0; at < data.size();) at += static_cast<size_t>(write(p[1], data.data() + at, data.size() - at));
        close(p[1]);
    });
    common::Fd reader(p[0]);
    std::string out;
    EXPECT_TRUE(common::read_all(reader.get(), out));
    writer.join();
    EXPECT_EQ(out, data);

    // procfs files report size 0 and still have content.
    common::Fd self(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    std::string status;
    EXPECT_TRUE(common::read_all(self.get(), status));
    EXPECT_NE(status.find("Pid:"), std::string::npos);

    // A limit: reading stops one byte past it, with EFBIG; a file at the limit is read whole.
    testsupport::write_file(dir / "g", pattern_text(1000));
    for (size_t limit : {size_t{999}, size_t{1000}}) {
        common::Fd fd(::open((dir / "g").c_str(), O_RDONLY | O_CLOEXEC));
        std::string out;
        errno = 0;
        EXPECT_EQ(common::read_all(fd.get(), out, limit), limit == 1000) << limit;
        if (limit == 999) EXPECT_EQ(errno, EFBIG);
        EXPECT_LE(out.size(), limit + 1);
    }

    // A directory cannot be read.
    common::Fd d(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
    std::string none;
    EXPECT_FALSE(common::read_all(d.get(), none));
    EXPECT_TRUE(none.empty());
}

}  // namespace
