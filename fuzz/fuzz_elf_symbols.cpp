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

// Failures the callers catch and report are fine; crashes, undefined behaviour, leaks and hangs
// are what is looked for.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        one_input(data, size);
    } catch (const std::exception&) {
    }
    return 0;
}
