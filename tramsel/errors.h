#pragma once
// Failures of the malloc reader. Every operation that "fails" throws a ReadError (or one of its
// kinds) carrying the message; get_stats turns them into "get stats error: ...".

#include <stdexcept>
#include <string>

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

}  // namespace tramsel
