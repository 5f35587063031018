/*
 * Tests the ways to find main_arena, mp_, the glibc version and libc itself. A fixture library
 * loaded into the test process gives real symbols; the scans run on FakeMemory, zeroed regions
 * filled at offsets taken from the layout functions. LinkMapFixture builds a whole made-up process
 * on top of that: a file tree, maps, and the chain from the dynamic section through r_debug to the
 * link map. A region has to be added before values are put into it.
 */
#include "tramsel/malloc_symbols.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "testing/support/test_support.h"
#include "tramsel/elf_file.h"
#include "tramsel/errors.h"
#include "tramsel/libc_locator.h"
#include "tramsel/log.h"
#include "tramsel/malloc_layout.h"

using namespace tramsel;

TEST(Symbols, FromTheSymbolTables) {
    void* handle = dlopen(ELF_FIXTURE, RTLD_NOW);
    ASSERT_TRUE(handle) << dlerror();
    void* arena = dlsym(handle, "main_arena");
    void* mp = dlsym(handle, "mp_");
    Dl_info info{};
    // dladdr supplies the load base that the resolver needs, while dlsym gives the linker's own
    // addresses to compare its results with.
    ASSERT_TRUE(dladdr(arena, &info));
    auto base = reinterpret_cast<uint64_t>(info.dli_fbase);

    auto syms = resolve_malloc_symbols(base, ELF_FIXTURE);
    EXPECT_EQ(syms.at("main_arena"), reinterpret_cast<uint64_t>(arena));
    EXPECT_EQ(syms.at("mp_"), reinterpret_cast<uint64_t>(mp));

    // Version text read out of this process's copy of the fixture.
    ProcessMemory self(::getpid());
    // This reads live memory at base, so it has to come before dlclose.
    EXPECT_EQ(detect_glibc_version_from_process(ELF_FIXTURE, self, base, 8), 2.28);
    dlclose(handle);

    try {
        // One missing name fails the whole call even though mp_ exists, and the message names the
        // missing one.
        resolve_malloc_symbols(base, ELF_FIXTURE, {"mp_", "no_such_symbol"});
        FAIL();
    } catch (const SymbolLookupError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Symbol 'no_such_symbol' not found in ") + ELF_FIXTURE);
    }
    // A file that cannot be opened counts as a failed lookup; one that opens but is not ELF has an
    // error of its own.
    EXPECT_THROW(resolve_malloc_symbols(0, "/nonexistent/libc.so.6"), SymbolLookupError);
    testsupport::TempDir dir;
    testsupport::write_file(dir / "libc.so.6", "not an ELF file at all");
    EXPECT_THROW(resolve_malloc_symbols(0, dir / "libc.so.6"), ElfFormatError);
}

TEST(Version, PathAndBinarySources) {
    EXPECT_EQ(detect_glibc_version_from_path("/lib64/libc-2.17.so"), 2.17);
    // A three-part version is refused, not cut down to 2.17.
    EXPECT_FALSE(detect_glibc_version_from_path("/lib64/libc-2.17.1.so"));
    EXPECT_FALSE(detect_glibc_version_from_path("/lib/x86_64-linux-gnu/libc.so.6"));

    testsupport::TempDir dir;
    // The first byte has a literal to itself because a hex escape runs on through hex digits and
    // would swallow the E of ELF.
    static const char BANNER[] = "\x7f" "ELF\0\0junk GNU C Library (GNU libc) stable release version 2.35.\0more";
    // The explicit length keeps the zero bytes inside the banner; a plain C string would end at
    // the first one.
    std::string banner(BANNER, sizeof BANNER - 1);
    testsupport::write_file(dir / "libc.so.6", banner);
    EXPECT_EQ(detect_glibc_version_from_binary(dir / "libc.so.6"), 2.35);
    testsupport::write_file(dir / "plain.so", "no banner here");
    EXPECT_FALSE(detect_glibc_version_from_binary(dir / "plain.so"));

    // The last source failing ends the read: its cause reaches the log.
    std::ostringstream log;
    auto logger = get_logger();
    // The sink refers to the local stream while the logger outlives this test, so it has to be
    // popped before the stream is destroyed.
    logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    EXPECT_FALSE(detect_glibc_version_from_binary(dir / "missing.so"));
    logger->sinks().pop_back();
    EXPECT_NE(log.str().find("glibc version scan of " + dir / "missing.so" + " failed: cannot open"), std::string::npos)
        << log.str();
}

namespace {

// Memory of a made-up process: a few regions of bytes.
class FakeMemory : public MemoryReader {
public:
    // Regions are keyed by start address and must not overlap, since a lookup considers only the
    // nearest start at or below an address.
    void add(uint64_t start, size_t size) { regions_[start] = std::string(size, '\0'); }
    void put(uint64_t addr, uint64_t v, int width) {
        // upper_bound gives the first region that starts after addr, so the one before it holds
        // addr. Nothing is checked here: a region must already cover all width bytes.
        auto& [start, bytes] = *std::prev(regions_.upper_bound(addr));
        for (int i = 0; i < width; ++i) bytes[addr - start + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    bool is_readable(uint64_t a, uint64_t n) override {
        auto it = regions_.upper_bound(a);
        // No region starts at or below a, and stepping back from begin() would be undefined.
        if (it == regions_.begin()) return false;
        --it;
        // The range must end inside a single region. DATA's 0x2000 bytes end exactly where ANON
        // starts, yet a read across that border is refused.
        return a + n <= it->first + it->second.size();
    }
    std::string read_memory(uint64_t a, uint64_t n) override {
        if (!is_readable(a, n)) throw ReadError("unreadable");
        auto& [start, bytes] = *std::prev(regions_.upper_bound(a));
        return bytes.substr(a - start, n);
    }

private:
    std::map<uint64_t, std::string> regions_;
};

// These addresses repeat those in scan_maps(), so the two have to change together.
constexpr uint64_t LIBC = 0x7f0000000000, DATA = 0x7f0000010000, ANON = 0x7f0000012000, HEAP = 0x555500001000;

MapsList scan_maps() {
    return parse_maps_text(
        "555500001000-555500022000 rw-p 00000000 00:00 0 [heap]\n"
        "7f0000000000-7f0000001000 r--p 00000000 fd:01 7 /lib/libc.so.6\n"
        "7f0000010000-7f0000012000 rw-p 00010000 fd:01 7 /lib/libc.so.6\n"
        "7f0000012000-7f0000014000 rw-p 00000000 00:00 0\n");
}

// Writes the marks of an arena: memory totals, next, and self_bins empty bins. A bin is a pair of
// pointers, hence the step of 2, and an empty one points to its own header, 16 bytes (2S) before
// its first slot. 127 covers the whole array of 254 slots.
void fake_arena(FakeMemory& mem, uint64_t at, uint64_t next, int self_bins) {
    auto l = *malloc_state_layout(2.36, 8);
    mem.put(at + l.system_mem, 0x21000, 8);
    mem.put(at + l.max_system_mem, 0x21000, 8);
    mem.put(at + l.next, next, 8);
    for (int i = 0; i < 2 * self_bins; i += 2) mem.put(at + l.bins + i * 8, at + l.bins + i * 8 - 16, 8);
}

// The tunings are ordinary values. sbrk_base is left to the caller because it ties the structure
// to the heap in the maps, which is what the scan tests vary.
void fake_par(FakeMemory& mem, uint64_t at, uint64_t sbrk_base) {
    auto l = *malloc_par_layout(2.36, 8, true);
    mem.put(at + l.trim_threshold, 128 * 1024, 8);
    mem.put(at + l.arena_test, 8, 8);
    mem.put(at + l.n_mmaps_max, 65536, 4);
    mem.put(at + l.sbrk_base, sbrk_base, 8);
}

}  // namespace

TEST(BssScan, FindsArenaAndParameters) {
    FakeMemory mem;
    mem.add(DATA, 0x2000);
    mem.add(ANON, 0x2000);
    mem.add(HEAP, 0x21000);
    // A look-alike whose next is readable but elsewhere, with fewer empty bins, comes first.
    fake_arena(mem, DATA + 0x100, HEAP, 20);
    fake_arena(mem, ANON + 0x100, ANON + 0x100, 127);  // the true arena lies in the anonymous tail
    fake_par(mem, DATA + 0x1000, HEAP + 1);             // one byte above the heap start: rejected
    // Rounded up to 16 bytes, HEAP - 15 becomes HEAP itself, whereas HEAP + 1 becomes HEAP + 16.
    fake_par(mem, DATA + 0x1100, HEAP - 15);            // up to 2S - 1 below: accepted
    // ... with tunings glibc takes: MALLOC_MMAP_MAX_=0, a trim threshold of 3 GiB.
    const auto par = *malloc_par_layout(2.36, 8, true);
    mem.put(DATA + 0x1100 + par.n_mmaps_max, 0, 4);
    // The suffix is needed because 3 << 30 does not fit in an int.
    mem.put(DATA + 0x1100 + par.trim_threshold, 3ull << 30, 8);

    auto syms = scan_bss_for_malloc_symbols(mem, scan_maps(), LIBC, 2.36, 8);
    EXPECT_EQ(syms.at("main_arena"), ANON + 0x100);
    EXPECT_EQ(syms.at("mp_"), DATA + 0x1100);
}

// Each call gets one step further: no version, no writable libc mapping, no arena, no mp_. ANON is
// in the maps but not in mem, and that must not change the error.
TEST(BssScan, Failures) {
    FakeMemory mem;
    mem.add(DATA, 0x2000);
    auto expect_failure = [&](const MapsList& maps, std::optional<double> v, const std::string& text) {
        try {
            scan_bss_for_malloc_symbols(mem, maps, LIBC, v, 8);
            ADD_FAILURE() << "expected " << text;
        } catch (const ReadError& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    expect_failure(scan_maps(), std::nullopt, ".bss scan requires known glibc version");
    expect_failure(parse_maps_text("7f0000000000-7f0000001000 r--p 0 fd:01 7 /lib/libc.so.6\n"), 2.36,
                   "No libc rw-p region found in maps");
    expect_failure(scan_maps(), 2.36, "main_arena not found via .bss scan");
    // With an arena in place the same call fails one step later. The lambda holds mem by reference
    // and so sees it.
    fake_arena(mem, DATA, DATA, 127);
    expect_failure(scan_maps(), 2.36, "mp_ not found via .bss scan");
}

namespace {

// ROOT_DIR is set for the whole test process while a fixture lives, and the destructor puts it
// back.
struct LinkMapFixture {
    static constexpr uint64_t EXE = 0x555500000000, RDEBUG = 0x555500100000, LM = 0x7f0000100000;
    testsupport::TempDir dir{"tramsel-linkmap"};
    std::string saved_root;
    FakeMemory mem;
    MapsList maps;

    LinkMapFixture() {
        if (const char* r = std::getenv("ROOT_DIR")) saved_root = r;
        ::setenv("ROOT_DIR", dir.path().c_str(), 1);
        testsupport::write_file(dir / "proc/77/root/app/server", testsupport::read_file(ELF_FIXTURE));
        // The link's target is a path as process 77 sees it; the file itself lies under
        // proc/77/root.
        EXPECT_EQ(::symlink("/app/server", (dir / "proc/77/exe").c_str()), 0);
        maps = parse_maps_text(
            "555500000000-555500001000 r--p 0 fd:01 5 /app/server\n"
            "7f0000000000-7f0000001000 r--p 0 fd:01 7 /lib64/libc.so.6\n");
        ElfFile elf(-1, ELF_FIXTURE);
        for (const auto& ph : elf.program_headers())
            if (ph.type == 2 /* PT_DYNAMIC */) dynamic = ph.vaddr;
        // The file's address for the dynamic section is relative to the load address, and the maps
        // put the executable at EXE.
        mem.add(EXE + dynamic, 4096);
        // An entry is a tag and a value of 8 bytes each. This first one has to be passed over to
        // reach DT_DEBUG, and the zeroes after that read as DT_NULL, the end.
        mem.put(EXE + dynamic, 1, 8);  // DT_NEEDED
        mem.put(EXE + dynamic + 16, 21, 8);  // DT_DEBUG
        mem.put(EXE + dynamic + 24, RDEBUG, 8);
        mem.add(RDEBUG, 16);
        // r_map, the head of the list, lies 8 bytes into r_debug, after r_version and its padding.
        mem.put(RDEBUG + 8, LM, 8);
        mem.add(LM, 0x1000);
    }
    ~LinkMapFixture() {
        if (saved_root.empty())
            ::unsetenv("ROOT_DIR");
        else
            ::setenv("ROOT_DIR", saved_root.c_str(), 1);
    }
    // Entry i of the list at LM + i * 0x100, its name at LM + i * 0x100 + 0x80.
    void entry(int i, uint64_t l_addr, const std::string& name, uint64_t next) {
        uint64_t at = LM + i * 0x100;
        // link_map has l_addr at 0, l_name at 8 and l_next at 24; l_ld at 16 stays zero. The
        // zeroed region also terminates the name.
        mem.put(at, l_addr, 8);
        mem.put(at + 8, at + 0x80, 8);
        mem.put(at + 24, next, 8);
        for (size_t k = 0; k < name.size(); ++k) mem.put(at + 0x80 + k, static_cast<unsigned char>(name[k]), 1);
    }
    // This initialiser runs before the constructor body, so the value found there stays.
    uint64_t dynamic = 0;
};

}  // namespace

TEST(LinkMap, FindsLibcPastOtherLibraries) {
    LinkMapFixture f;
    f.entry(0, 0, "", f.LM + 0x100);  // the executable itself
    // libcrypto begins with the same letters as libc and must not be taken for it.
    f.entry(1, 0x7f1000000000, "/lib64/libcrypto.so.10", f.LM + 0x200);
    f.entry(2, 0x7f2000000000, "/lib64/libc.so.6", 0);
    auto libc = get_libc_from_r_debug(f.mem, 77, f.maps, 8);
    ASSERT_TRUE(libc);
    // The maps put libc at 0x7f0000000000, so this address can only have come from the list.
    EXPECT_EQ(libc->load_bias, 0x7f2000000000u);
    EXPECT_EQ(libc->path, "/lib64/libc.so.6");
    auto info = locate_libc(f.mem, 77, f.maps, 8);
    EXPECT_TRUE(info.from_r_debug);
    // The list gives a load address but no end, so end is 0.
    EXPECT_EQ(info.end, 0u);
}

TEST(LinkMap, CycleAndUnreadableDynamicFallBackToMaps) {
    LinkMapFixture f;
    f.entry(0, 0x7f1000000000, "/lib64/libz.so.1", f.LM + 0x100);
    f.entry(1, 0x7f2000000000, "/lib64/libm.so.6", f.LM);  // back to the first entry
    // Neither entry is libc and no next is 0, so the walk has to notice the loop and stop by
    // itself.
    EXPECT_FALSE(get_libc_from_r_debug(f.mem, 77, f.maps, 8));

    FakeMemory empty;  // the dynamic segment is not readable
    EXPECT_FALSE(get_libc_from_r_debug(empty, 77, f.maps, 8));
    // Without the list the maps decide, and then both ends of the mapping are known.
    auto info = locate_libc(empty, 77, f.maps, 8);
    EXPECT_FALSE(info.from_r_debug);
    EXPECT_EQ(info.start, 0x7f0000000000u);
    EXPECT_EQ(info.end, 0x7f0000001000u);
    try {
        // With no libc in the maps either, there is nothing left to fall back on.
        locate_libc(empty, 77, parse_maps_text("555500000000-555500001000 r--p 0 fd:01 5 /app/server\n"), 8);
        FAIL();
    } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "could not find libc mapping in /proc/77/maps");
    }
}
