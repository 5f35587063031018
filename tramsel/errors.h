#pragma once
// Failures of the malloc reader. Every operation that "fails" throws a ReadError (or one of its
// kinds) carrying the message; get_stats turns them into "get stats error: ...".

#include <stdexcept>
#include <string>
#include <utility>

namespace tramsel {

class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The library file is missing or unreadable, or a symbol is not in it: the .bss scan can
// stand in for the lookup.
class SymbolLookupError : public ReadError {
public:
    using ReadError::ReadError;
};

// The library file exists but is not a usable ELF file: no fallback.
class ElfFormatError : public ReadError {
public:
    using ReadError::ReadError;
};

// The target's malloc is not a shared glibc's (an allocator ahead of libc, a statically
// linked program): nothing is read, and reading again would not change that. reason() is the
// sentence for the user, what() the same after get_stats has put its prefix in front.
class GlibcMallocNotInUse : public ReadError {
public:
    explicit GlibcMallocNotInUse(const std::string& reason) : ReadError(reason), reason_(reason) {}
    GlibcMallocNotInUse(const std::string& what, std::string reason) : ReadError(what), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

}  // namespace tramsel
