#pragma once
// Where the target's C library is loaded, which file it is, and which glibc release it is.
// Library files are always opened through the target's own root.

#include <cstdint>
#include <optional>
#include <string>

#include "tramsel/malloc_stats.h"
#include "tramsel/process_memory.h"

namespace tramsel {

struct LinkMapLibc {
    uint64_t load_bias = 0;
    std::string path;
};

// The C library from the dynamic linker's list (DT_DEBUG -> r_debug -> link_map). Every
// problem is a warning and gives absent.
std::optional<LinkMapLibc> get_libc_from_r_debug(MemoryReader& reader, int pid, const MapsList& maps, int S = 8);

// The linker's list first, then the maps. Fails with "could not find libc mapping in /proc/<pid>/maps".
LibcInfo locate_libc(MemoryReader& reader, int pid, const MapsList& maps, int S);

// The three version sources, first hit wins. `pid` < 0 opens the path on the host as it stands.
std::optional<double> detect_glibc_version_from_process(const std::string& path, MemoryReader& reader,
                                                        uint64_t load_base, int S, int pid = -1);
std::optional<double> detect_glibc_version_from_path(const std::string& path);
std::optional<double> detect_glibc_version_from_binary(const std::string& path, int pid = -1);
std::optional<double> detect_glibc_version(const std::string& path, MemoryReader& reader, uint64_t load_base, int S,
                                           int pid = -1);

}  // namespace tramsel
