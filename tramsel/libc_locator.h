#pragma once
// Where the target's C library is loaded, which file it is, and which glibc release it is.
// Library files are always opened through the target's own root.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tramsel/malloc_stats.h"
#include "tramsel/process_memory.h"

namespace tramsel {

// One object of the dynamic linker's list; the executable's path is empty there.
struct LinkMapEntry {
    uint64_t load_bias = 0;
    std::string path;
};
using LinkMap = std::vector<LinkMapEntry>;

// The target's executable as its /proc/<pid>/exe link names it, or absent.
std::optional<std::string> read_exe_link(int pid);

// The dynamic linker's list (DT_DEBUG -> r_debug -> link_map) in its search order, from the
// executable up to and including the C library. Every problem is a warning and gives absent,
// as does a list without a C library.
std::optional<LinkMap> read_link_map_to_libc(MemoryReader& reader, int pid, const MapsList& maps, int S = 8);
// The last entry of that list.
std::optional<LinkMapEntry> get_libc_from_r_debug(MemoryReader& reader, int pid, const MapsList& maps, int S = 8);

// The linker's list first, then the maps. Fails with "could not find libc mapping in /proc/<pid>/maps".
LibcInfo locate_libc(MemoryReader& reader, int pid, const MapsList& maps, int S);
// The same with the list already read.
LibcInfo locate_libc(int pid, const MapsList& maps, const std::optional<LinkMap>& link_map);

// The three version sources, first hit wins. `pid` < 0 opens the path on the host as it stands.
std::optional<double> detect_glibc_version_from_process(const std::string& path, MemoryReader& reader,
                                                        uint64_t load_base, int S, int pid = -1);
std::optional<double> detect_glibc_version_from_path(const std::string& path);
std::optional<double> detect_glibc_version_from_binary(const std::string& path, int pid = -1);
std::optional<double> detect_glibc_version(const std::string& path, MemoryReader& reader, uint64_t load_base, int S,
                                           int pid = -1);

}  // namespace tramsel
