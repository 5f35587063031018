/*
 * Loads one ELF file into memory through libelf and answers questions about its program headers
 * and symbols. The constructor either ends with a usable handle in elf_ or throws, so the query
 * methods use elf_ without testing it. Symbol queries find a section by name, then scan its
 * entries in order, resolving names through the string table linked to that section. A section or
 * table that cannot be read counts as "not found"; of the queries, only an unreadable program
 * header count throws.
 */
#include "tramsel/elf_file.h"

#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tramsel/errors.h"

namespace tramsel {

namespace {

// Gives the first section with this name, or null. Section names are offsets into a string table
// of their own, so its index is fetched first; a section whose header or name cannot be read is
// passed over.
Elf_Scn* section_by_name(Elf* elf, const std::string& name) {
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf, &shstrndx) != 0) return nullptr;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) continue;
        const char* n = elf_strptr(elf, shstrndx, sh.sh_name);
        if (n && name == n) return scn;
    }
    return nullptr;
}

}  // namespace

ElfFile::ElfFile(int pid, const std::string& path) : path_(path) {
    fd_ = open_target_file(pid, path);
    if (!fd_) throw SymbolLookupError(fmt::format("libc not found: {}", path));
    // The whole file is read in below: a C library is a few megabytes, a target's file any size.
    constexpr off_t MAX_ELF_BYTES = off_t{256} << 20;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || st.st_size > MAX_ELF_BYTES)
        throw ElfFormatError(fmt::format("not a plausible C library (over {} bytes): {}", MAX_ELF_BYTES, path));
    // libelf requires this version handshake before elf_begin, which otherwise fails.
    elf_version(EV_CURRENT);
    // ELF_C_READ copies the file in: a mapping of a file that shrinks under us would fault.
    elf_ = elf_begin(fd_.get(), ELF_C_READ, nullptr);
    if (!elf_) throw SymbolLookupError(fmt::format("cannot read {}: {}", path, elf_errmsg(-1)));
    if (elf_kind(elf_) != ELF_K_ELF) {
        // The destructor does not run for an object whose constructor throws, so the handle has to
        // be released here.
        elf_end(elf_);
        elf_ = nullptr;
        throw ElfFormatError(fmt::format("not an ELF file: {}", path));
    }
}

ElfFile::~ElfFile() {
    if (elf_) elf_end(elf_);
}

std::vector<ProgramHeader> ElfFile::program_headers() const {
    std::vector<ProgramHeader> out;
    size_t n = 0;
    if (elf_getphdrnum(elf_, &n) != 0) throw ElfFormatError(fmt::format("bad program headers in {}", path_));
    for (size_t i = 0; i < n; ++i) {
        GElf_Phdr ph;
        // A header that cannot be read is left out, so the result can be shorter than n.
        if (!gelf_getphdr(elf_, static_cast<int>(i), &ph)) continue;
        out.push_back(ProgramHeader{ph.p_type, ph.p_vaddr, ph.p_memsz});
    }
    return out;
}

std::optional<uint64_t> ElfFile::find_symbol(const std::string& section, const std::string& name) const {
    Elf_Scn* scn = section_by_name(elf_, section);
    if (!scn) return std::nullopt;
    GElf_Shdr sh;
    // The entry size is the divisor for the count below, so zero has to be ruled out first.
    if (!gelf_getshdr(scn, &sh) || sh.sh_entsize == 0) return std::nullopt;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) return std::nullopt;
    size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
        const char* n = elf_strptr(elf_, sh.sh_link, sym.st_name);
        if (n && name == n) return sym.st_value;
    }
    return std::nullopt;
}

// Unlike find_symbol, a name match alone is not enough: an import of the same name (SHN_UNDEF) or
// a local symbol is passed over and the scan goes on, since a later entry may still be an exported
// definition.
bool ElfFile::exports_symbol(const std::string& name) const {
    Elf_Scn* scn = section_by_name(elf_, ".dynsym");
    if (!scn) return false;
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_entsize == 0) return false;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) return false;
    size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
        const char* n = elf_strptr(elf_, sh.sh_link, sym.st_name);
        if (!n || name != n || sym.st_shndx == SHN_UNDEF) continue;
        // The binding sits in the upper four bits of st_info: 0x12 gives 1, STB_GLOBAL, with the
        // symbol type 2 in the lower bits.
        const int bind = GELF_ST_BIND(sym.st_info);
        if (bind == STB_GLOBAL || bind == STB_WEAK) return true;
    }
    return false;
}

std::optional<uint64_t> ElfFile::find_symbol(const std::string& name) const {
    // The test is for presence, not for the value, so a symbol whose value is 0 still ends the
    // lookup here.
    if (auto v = find_symbol(".dynsym", name)) return v;
    return find_symbol(".symtab", name);
}

}  // namespace tramsel
