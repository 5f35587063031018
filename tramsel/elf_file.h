#pragma once
// Read-only view of an ELF file through libelf: program headers, sections by name, symbols.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tramsel/process_memory.h"

struct Elf;

namespace tramsel {

struct ProgramHeader {
    uint32_t type = 0;
    uint64_t vaddr = 0;
    uint64_t memsz = 0;
};

class ElfFile {
public:
    // Opens `path` of process `pid` through its root (pid < 0: a host path). Throws
    // SymbolLookupError when the file is missing or unreadable, ElfFormatError when it is
    // not an ELF file.
    ElfFile(int pid, const std::string& path);
    ~ElfFile();
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    std::vector<ProgramHeader> program_headers() const;
    // st_value of the first symbol called `name` in the named symbol-table section.
    std::optional<uint64_t> find_symbol(const std::string& section, const std::string& name) const;
    // .dynsym first, then .symtab.
    std::optional<uint64_t> find_symbol(const std::string& name) const;
    // True when the object exports a definition of `name` to others (a defined global or weak
    // entry of .dynsym), as an allocator does with malloc.
    bool exports_symbol(const std::string& name) const;

private:
    std::string path_;
    common::Fd fd_;
    Elf* elf_ = nullptr;
};

}  // namespace tramsel
