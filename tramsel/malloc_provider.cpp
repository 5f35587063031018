/*
 * Combines cheap checks on mappings and names with lookups in ELF files opened for the target pid.
 * malloc_replacement takes its candidates from the linker's list when there is one and from the
 * mapped files otherwise, and returns the first that passes. statically_linked_exe inspects the
 * program headers of the executable itself. An exception while reading an ELF file is logged at
 * debug level and counts as no match.
 */
#include "tramsel/malloc_provider.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "tramsel/elf_file.h"
#include "tramsel/log.h"

namespace tramsel {

namespace {

std::string_view file_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_replacement_allocator_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> KNOWN = {"jemalloc", "tcmalloc", "mimalloc", "tbbmalloc",
                                                              "hoard",    "snmalloc", "rpmalloc"};
    if (!name.starts_with("lib")) return false;
    // A substring match accepts variants and version suffixes, such as libtcmalloc_minimal.so.4.
    return std::any_of(KNOWN.begin(), KNOWN.end(), [&](std::string_view k) { return name.find(k) != name.npos; });
}

bool takes_malloc(int pid, const std::string& path) {
    // The name test runs first so that ordinary libraries are never opened.
    if (!is_replacement_allocator_name(file_name(path))) return false;
    try {
        return ElfFile(pid, path).exports_symbol("malloc");
    } catch (const std::exception& e) {
        get_logger()->debug("allocator check: cannot read {}: {}", path, e.what());
        return false;
    }
}

}  // namespace

std::optional<std::string> statically_linked_exe(int pid, const MapsList& maps) {
    // A mapped C library answers the question without touching the executable.
    if (get_libc_mapping(maps)) return std::nullopt;
    auto exe = read_exe_link(pid);
    if (!exe) return std::nullopt;
    try {
        ElfFile elf(pid, *exe);
        for (const auto& ph : elf.program_headers())
            if (ph.type == PT_INTERP) return std::nullopt;
        return exe;
    } catch (const std::exception& e) {
        get_logger()->debug("allocator check: cannot read {}: {}", *exe, e.what());
        return std::nullopt;
    }
}

std::optional<std::string> malloc_replacement(int pid, const MapsList& maps, const std::optional<LinkMap>& link_map) {
    if (link_map) {
        for (const auto& object : *link_map)
            if (!object.path.empty() && !is_libc_path(object.path) && takes_malloc(pid, object.path))
                return std::string(file_name(object.path));
        return std::nullopt;
    }
    std::set<std::string_view> seen;
    for (const auto& e : maps) {
        // A file usually has several mappings, so seen keeps it from being opened more than once.
        // Names such as [heap] fail the slash test. The views point into maps, which outlives the
        // set.
        if (e.path.empty() || e.path.front() != '/' || !seen.insert(e.path).second) continue;
        if (takes_malloc(pid, e.path)) return std::string(file_name(e.path));
    }
    return std::nullopt;
}

}  // namespace tramsel
