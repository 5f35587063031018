#pragma once
// Addresses of glibc's two static malloc objects, main_arena (a malloc_state) and mp_ (the
// malloc_par): from the library's symbol tables, or by a pattern scan of its writable data
// when the library is stripped of them (Debian's libc keeps neither in .dynsym).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tramsel/process_memory.h"

namespace tramsel {

using SymbolMap = std::map<std::string, uint64_t>;

// load_base + st_value for each name (.dynsym, then .symtab). Throws SymbolLookupError with
// "libc not found: <path>" or "Symbol '<name>' not found in <path>"; ElfFormatError for a file
// that is not ELF. `pid` < 0 opens the path on the host as it stands.
SymbolMap resolve_malloc_symbols(uint64_t load_base, const std::string& path,
                                 const std::vector<std::string>& names = {"main_arena", "mp_"}, int pid = -1);

// Scans the library's rw-p data (and the anonymous pages that continue its .bss) for a
// malloc_state whose empty bins point at themselves and a malloc_par whose sbrk_base matches
// the [heap] mapping. Throws ReadError with the scan's message.
SymbolMap scan_bss_for_malloc_symbols(MemoryReader& reader, const MapsList& maps, uint64_t load_base,
                                      std::optional<double> version, int S);

}  // namespace tramsel
