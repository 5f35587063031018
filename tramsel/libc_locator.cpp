/*
 * Finds the C library of a target process and works out its glibc release. The location comes from
 * the dynamic linker's own list, read out of the target's memory, with the memory map as the
 * fallback. That list is reached by finding the executable's base, its dynamic segment and then
 * the linker's debug record; a failure at any of these steps is logged and gives absent. The
 * version is sought in the loaded library's memory, then in its file name, then in the file's
 * bytes. Versions are plain doubles, so only two-part releases are accepted by the number parser.
 */
#include "tramsel/libc_locator.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/pattern.h"
#include "common/text.h"
#include "tramsel/elf_file.h"
#include "tramsel/errors.h"
#include "tramsel/log.h"
#include "tramsel/malloc_layout.h"

namespace tramsel {

namespace {

constexpr uint64_t DT_DEBUG_TAG = 21;
constexpr size_t MAX_LIBRARY_FILE = 256ull << 20;

std::string_view last_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Without a NUL the whole text is kept, since find then returns npos.
std::string cut_at_nul(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// "2.28" -> 2.28; a three-part release does not read as a number.
std::optional<double> version_number(std::string_view text) {
    if (std::count(text.begin(), text.end(), '.') != 1) return std::nullopt;
    std::string s(text);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Text left over after the number means it was not a plain version, so the value is refused
    // rather than cut.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

const common::Pattern& version_text_re() {
    static const common::Pattern re(R"((\d+\.\d+(?:\.\d+)?))");
    return re;
}

std::optional<double> version_from_text(const std::string& text) {
    std::string trimmed(common::strip(text));
    auto m = version_text_re().match(trimmed);
    if (!m) return std::nullopt;
    // The pattern also captures three-part text such as "2.31.1" whole, so version_number rejects
    // it instead of reading 2.31.
    return version_number(*m->group(1));
}

std::string read_file_capped(int pid, const std::string& path) {
    common::Fd fd = open_target_file(pid, path);
    if (!fd) throw SymbolLookupError(fmt::format("cannot open {}", path));
    std::string out;
    char buf[1 << 16];
    // The limit is tested before each read, so a larger file is cut near the cap, at most one
    // buffer past it, and the part read is still used.
    while (out.size() < MAX_LIBRARY_FILE) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is not an error, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SymbolLookupError(fmt::format("cannot read {}", path));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::optional<std::string> read_exe_link(int pid) {
    std::string link = root_join(fmt::format("proc/{}/exe", pid));
    std::vector<char> buf(4096);
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink writes no terminating NUL, so the length has to come from its return value.
    return std::string(buf.data(), static_cast<size_t>(n));
}

// Goes from the executable's mapping to its dynamic segment, from there to r_debug and on to the
// chain of link_map nodes. The returned list is never empty and always ends with the C library,
// which callers rely on when they take back().
std::optional<LinkMap> read_link_map_to_libc(MemoryReader& reader, int pid, const MapsList& maps, int S) {
    auto log = get_logger();
    const auto exe_link = read_exe_link(pid);
    if (!exe_link) {
        log->warn("link_map_reader: can't read {}", root_join(fmt::format("proc/{}/exe", pid)));
        return std::nullopt;
    }
    const std::string& exe = *exe_link;

    std::optional<uint64_t> exe_base;
    for (const auto& e : maps) {
        if (e.path.empty() || e.path.front() == '[') continue;
        // A match on the file name alone is accepted too, because the link and the maps may give
        // different directories. The lowest matching start becomes the base; pseudo-mappings such
        // as [heap] were skipped above.
        if (e.path != exe && last_component(e.path) != last_component(exe)) continue;
        if (!exe_base || e.start < *exe_base) exe_base = e.start;
    }
    if (!exe_base) {
        log->warn("link_map_reader: can't find exe base for {}", exe);
        return std::nullopt;
    }

    std::optional<ProgramHeader> dynamic;
    uint64_t first_load = 0;
    bool have_load = false;
    try {
        ElfFile elf(pid, exe);
        const uint64_t page_size = system_page_size(pid);
        for (const auto& ph : elf.program_headers()) {
            if (ph.type == PT_DYNAMIC && !dynamic) dynamic = ph;
            if (ph.type == PT_LOAD && !have_load) {
                // Mappings begin on page boundaries, so the segment address is rounded down before
                // it is compared with a mapping start.
                first_load = ph.vaddr & ~(page_size - 1);
                have_load = true;
            }
        }
    } catch (const std::exception&) {
        // A failure part way through also discards a segment already found, since the bias needs
        // the first load address as well.
        dynamic.reset();
    }
    if (!dynamic) {
        log->warn("link_map_reader: can't find dynamic segment in {}", exe);
        return std::nullopt;
    }

    // A position-independent executable has its first segment at 0, so the load bias is its
    // lowest mapping; a fixed-address one is mapped where its headers say.
    uint64_t bias = *exe_base - first_load;
    // A fixed-address program mapped at 0x400000 with its first segment there has bias 0; a
    // position-independent one mapped at 0x555555554000 has that address as its bias. Adding the
    // segment's vaddr gives its run-time address in both cases.
    uint64_t dyn_addr = bias + dynamic->vaddr;
    uint64_t dyn_size = std::min<uint64_t>(dynamic->memsz, 4096);
    if (!reader.is_readable(dyn_addr, dyn_size)) {
        log->warn("link_map_reader: dynamic segment not readable in {}", exe);
        return std::nullopt;
    }
    // The dynamic linker fills in the debug entry at run time, so it is read from the process and
    // not from the file.
    std::string dyn = reader.read_memory(dyn_addr, dyn_size);
    std::optional<uint64_t> r_debug;
    // Entries are pairs of a tag and a value, each S bytes wide; the condition leaves out a
    // partial pair at the end of a short read.
    for (size_t off = 0; off + 2 * S <= dyn.size(); off += 2 * S) {
        if (load_le(dyn, off, S) == DT_DEBUG_TAG) {
            r_debug = load_le(dyn, off + S, S);
            break;
        }
    }
    if (!r_debug) {
        log->warn("link_map_reader: can't find r_debug in {}", exe);
        return std::nullopt;
    }
    // r_debug starts with an int version, padded to the word size, so the r_map pointer is at
    // offset S: bytes 8 to 15 for S = 8, bytes 4 to 7 for S = 4.
    uint64_t r_debug_size = S == 8 ? 16 : 12;
    if (!reader.is_readable(*r_debug, r_debug_size)) {
        log->warn("link_map_reader: r_debug not readable in {}", exe);
        return std::nullopt;
    }
    std::string rd = reader.read_memory(*r_debug, r_debug_size);
    // A short read is turned into a null pointer, so it takes the same exit as a list that is
    // still empty.
    uint64_t r_map = rd.size() >= r_debug_size ? load_le(rd, S, S) : 0;
    if (r_map == 0 || !reader.is_readable(r_map, 5 * S)) {
        log->warn("link_map_reader: r_map not readable in {}", exe);
        return std::nullopt;
    }

    // A real process loads a few hundred objects; a crafted list ends here at the latest.
    constexpr size_t MAX_LINK_MAP_NODES = 4096;
    std::set<uint64_t> visited;
    LinkMap objects;
    // The target may change its list during the read, so the walk stops at a null link, a node
    // seen before, the node cap or unreadable memory. Stopping in these ways gives absent, and the
    // objects gathered are dropped.
    for (uint64_t cur = r_map; cur && !visited.count(cur) && visited.size() < MAX_LINK_MAP_NODES &&
                               reader.is_readable(cur, 5 * S);) {
        visited.insert(cur);
        std::string lm = reader.read_memory(cur, 5 * S);
        if (lm.size() < static_cast<size_t>(5 * S)) break;
        // A node begins with l_addr, l_name, l_ld, l_next and l_prev, one word each, which puts
        // the next pointer at 3 * S.
        uint64_t l_addr = load_le(lm, 0, S), l_name = load_le(lm, S, S), l_next = load_le(lm, 3 * S, S);
        std::string name;
        // Tiny pointers cannot be names. Such an object stays in the list with an empty path, so
        // the search order is kept.
        if (l_name >= 0x10000) {
            try {
                // The read has a fixed length and usually runs past the name, so it is cut at the
                // NUL before the text is made valid UTF-8.
                name = common::strip(common::sanitize_utf8(cut_at_nul(reader.read_memory(l_name, 256))));
            } catch (const ReadError&) {
                name.clear();
            }
        }
        objects.push_back(LinkMapEntry{l_addr, name});
        if (!name.empty() && is_libc_path(name)) return objects;
        cur = l_next;
    }
    log->warn("link_map_reader: can't find libc in {}", exe);
    return std::nullopt;
}

std::optional<LinkMapEntry> get_libc_from_r_debug(MemoryReader& reader, int pid, const MapsList& maps, int S) {
    auto objects = read_link_map_to_libc(reader, pid, maps, S);
    if (!objects) return std::nullopt;
    return objects->back();
}

LibcInfo locate_libc(MemoryReader& reader, int pid, const MapsList& maps, int S) {
    return locate_libc(pid, maps, read_link_map_to_libc(reader, pid, maps, S));
}

LibcInfo locate_libc(int pid, const MapsList& maps, const std::optional<LinkMap>& link_map) {
    LibcInfo info;
    if (link_map) {
        // A list that is present ends with the C library, so its last entry is the one wanted.
        const LinkMapEntry* lm = &link_map->back();
        info.start = lm->load_bias;
        info.path = lm->path;  // the list gives no mapping end
        info.from_r_debug = true;
    } else if (auto m = get_libc_mapping(maps)) {
        info.start = m->start;
        info.end = m->end;
        info.path = m->path;
    } else {
        throw ReadError(fmt::format("could not find libc mapping in /proc/{}/maps", pid));
    }
    get_logger()->debug("libc info: start={:#x} end={:#x} path={}", info.start, info.end, info.path);
    // The linker may record a relative name. The mapping that starts at the load bias then
    // supplies the absolute path; if none does, the name stays as it was.
    if (!info.path.empty() && info.path.front() != '/') {
        for (const auto& e : maps)
            if (e.start == info.start && !e.path.empty() && e.path.front() == '/') {
                info.path = e.path;
                break;
            }
    }
    return info;
}

// Looks up the symbol in the library file, then reads its value from the running process at
// load_base plus the symbol's value. The symbol may hold the text itself or a pointer to it, and
// the first byte decides which. Any exception becomes absent, so the next source can be tried.
std::optional<double> detect_glibc_version_from_process(const std::string& path, MemoryReader& reader,
                                                        uint64_t load_base, int S, int pid) {
    try {
        std::optional<uint64_t> value;
        {
            ElfFile elf(pid, path);
            // The inner scope ends here so that the in-memory copy of the library is released
            // before the target is read.
            value = elf.find_symbol("__libc_version");
        }
        if (!value) return std::nullopt;
        std::string bytes = reader.read_memory(load_base + *value, 32);
        if (bytes.size() < 4) return std::nullopt;
        std::string text;
        // Bytes such as "2.35" begin with a digit and are taken as the text; anything else is read
        // as a little-endian pointer of S bytes.
        if (std::isdigit(static_cast<unsigned char>(bytes[0]))) {
            for (char c : cut_at_nul(bytes))
                if (static_cast<unsigned char>(c) < 0x80) text.push_back(c);
        } else {
            if (bytes.size() < static_cast<size_t>(S)) return std::nullopt;
            uint64_t ptr = load_le(bytes, 0, S);
            uint64_t upper = S == 4 ? 0xFFFFFFFFull : 0x7FFFFFFFFFFFull;
            // The pointer has to fall within the user address range for its width, which for S = 8
            // means below the 47-bit limit, and its 16 bytes have to be readable.
            if (!(ptr > 0x10000 && ptr < upper) || !reader.is_readable(ptr, 16)) return std::nullopt;
            text = cut_at_nul(reader.read_memory(ptr, 16));
        }
        auto v = version_from_text(text);
        if (v) get_logger()->debug("glibc version from __libc_version: {}", *v);
        return v;
    } catch (const std::exception& e) {
        get_logger()->debug("no glibc version from __libc_version of {}: {}", path, e.what());
        return std::nullopt;
    }
}

std::optional<double> detect_glibc_version_from_path(const std::string& path) {
    static const common::Pattern re(R"(libc-(\d+\.\d+(?:\.\d+)?)\.so)");
    // "libc-2.31.so" gives 2.31, while "libc.so.6" carries no version and gives absent. Only the
    // file name is examined, so a versioned directory has no effect.
    auto m = re.match(last_component(path));
    if (!m) return std::nullopt;
    auto v = version_number(*m->group(1));
    if (v) get_logger()->debug("glibc version from path: {}", *v);
    return v;
}

std::optional<double> detect_glibc_version_from_binary(const std::string& path, int pid) {
    static const common::Pattern re(R"(release version (\d+\.\d+))");
    try {
        std::string data = read_file_capped(pid, path);
        std::string_view view(data);
        constexpr std::string_view banner = "release version ";
        // The phrase can occur without a number after it, so the search moves on one byte and
        // tries again until a match is found.
        for (size_t pos = view.find(banner); pos != std::string_view::npos; pos = view.find(banner, pos + 1)) {
            // The pattern stops after two parts, so the full stop in "release version 2.35." is
            // left out. The 64-byte window keeps each match from running through the whole file.
            auto m = re.match(view.substr(pos, 64));
            if (!m) continue;
            auto v = version_number(*m->group(1));
            if (!v) return std::nullopt;
            get_logger()->debug("glibc version from binary .rodata: {}", *v);
            return v;
        }
    } catch (const std::exception& e) {
        // The last of the version sources: without it the read ends, so say why.
        get_logger()->warn("glibc version scan of {} failed: {}", path, e.what());
    }
    return std::nullopt;
}

std::optional<double> detect_glibc_version(const std::string& path, MemoryReader& reader, uint64_t load_base, int S,
                                           int pid) {
    // Each source reports failure as absent, so the next one runs. The loaded library comes first,
    // and the scan that reads the whole file comes last.
    if (auto v = detect_glibc_version_from_process(path, reader, load_base, S, pid)) return v;
    if (auto v = detect_glibc_version_from_path(path)) return v;
    return detect_glibc_version_from_binary(path, pid);
}

}  // namespace tramsel
