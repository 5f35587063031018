#pragma once
// Whose malloc serves the target, told from its mappings and ELF headers before any malloc
// structure is read. The reader understands a shared glibc's malloc only: a statically linked
// program has no libc.so to find, and an allocator that the dynamic linker finds ahead of libc
// (jemalloc or tcmalloc preloaded, a common cure for RSS creep in JVMs) takes every malloc
// call, so glibc's arenas stay empty and its data lacks the shapes the .bss scan looks for.
// Neither function throws: a file that cannot be read is no evidence either way.

#include <optional>
#include <string>

#include "tramsel/libc_locator.h"
#include "tramsel/process_memory.h"

namespace tramsel {

// The executable's path when it is statically linked (no program interpreter) and no C
// library is mapped; absent otherwise.
std::optional<std::string> statically_linked_exe(int pid, const MapsList& maps);

// The file name of a replacement allocator that takes malloc from glibc ("libjemalloc.so.2"),
// or absent. With the linker's list only an object ahead of libc counts (one loaded later with
// dlopen does not take malloc); without it, any mapped one. An object counts when it is a known
// replacement allocator and exports malloc: a wrapper that passes calls on to the next malloc
// (glibc's libc_malloc_debug, a heap profiler) exports it too, and glibc still does the work.
std::optional<std::string> malloc_replacement(int pid, const MapsList& maps, const std::optional<LinkMap>& link_map);

}  // namespace tramsel
