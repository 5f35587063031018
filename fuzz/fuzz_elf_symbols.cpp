// A library file the target names (its libc), read for its program headers and malloc
// symbols as the malloc reader does.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "tramsel/elf_file.h"
#include "tramsel/errors.h"
#include "tramsel/malloc_symbols.h"
#include "fuzz/fuzz_entry.h"

namespace {

void one_input(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("fuzz_elf", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        tramsel::ElfFile elf(-1, path);
        try {
            elf.program_headers();
        } catch (const tramsel::ElfFormatError&) {
        }
        elf.find_symbol("main_arena");
        elf.find_symbol(".symtab", "mp_");
    } catch (const tramsel::SymbolLookupError&) {
    } catch (const tramsel::ElfFormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
