/*
 * Redirects ROOT_DIR to a temporary directory for the object's lifetime and then restores the
 * earlier value; the variable is process-wide, so overlapping instances must end in reverse order.
 */
#pragma once
// A temporary host root (ROOT_DIR) with procfs/sysfs files written by the test.

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/support/test_support.h"

namespace tramsel_test {

class FakeRoot {
public:
    FakeRoot() : dir_("tramsel-root") {
        if (const char* old = std::getenv("ROOT_DIR")) saved_ = old;
        ::setenv("ROOT_DIR", dir_.path().c_str(), 1);
    }
    ~FakeRoot() {
        if (saved_)
            ::setenv("ROOT_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("ROOT_DIR");
    }
    void write(const std::string& relative, const std::string& data) const {
        testsupport::write_file(dir_ / relative, data);
    }
    std::string path(const std::string& relative) const { return dir_ / relative; }

private:
    testsupport::TempDir dir_;
    // Empty means ROOT_DIR was unset, which differs from set to an empty string.
    std::optional<std::string> saved_;
};

}  // namespace tramsel_test
