#pragma once
// The malloc reader's window on a target process: its maps and smaps, bulk reads of its memory
// through /proc/<pid>/mem (no ptrace stop), page residency from /proc/<pid>/pagemap, and files
// of the target opened through its own root. Every procfs/sysfs path is taken under the host
// root prefix ROOT_DIR, read at each use.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

namespace tramsel {

// The usual page size, for helpers given no process; the reader asks system_page_size.
constexpr uint64_t PAGE_SIZE = 4096;

// Host root prefix: ROOT_DIR, or "/" when unset.
std::string get_root_path();
// The prefix joined with a path relative to it ("proc/42/maps").
std::string root_join(std::string_view relative);

struct MapsEntry {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    std::string perms;
    uint64_t offset = 0;
    std::string path;  // empty for anonymous mappings; "[heap]" etc. kept as is
};
using MapsList = std::vector<MapsEntry>;

MapsList parse_maps_text(std::string_view text);
// Fails with "No such process or no permission: <path>".
MapsList read_maps(int pid);

// Last path component contains "libc.so", or is "libc-*.so".
bool is_libc_path(std::string_view path);

struct LibcMapping {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string path;
};
// The libc candidate with the lowest start (its load base).
std::optional<LibcMapping> get_libc_mapping(const MapsList& maps);

struct AddressRange {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    bool operator==(const AddressRange&) const = default;
};
// The first "[heap]" mapping.
std::optional<AddressRange> get_heap_range(const MapsList& maps);

struct SmapsEntry {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string path;
    uint64_t rss = 0;  // bytes
};
std::vector<SmapsEntry> parse_smaps_text(std::string_view text);
// Open or read failures are not caught (std::system_error).
std::vector<SmapsEntry> parse_smaps(int pid);

// Mapping start -> resident bytes (entries sharing a start are added).
using SmapsIndex = std::map<uint64_t, uint64_t>;
SmapsIndex build_smaps_index(const std::vector<SmapsEntry>& entries);
// Resident bytes of all entries whose start lies in [start, end).
uint64_t smaps_rss_in_range(const SmapsIndex& index, uint64_t start, uint64_t end);

// Read interface shared by the live process and a bulk copy, so a heap walk runs on either.
class MemoryReader {
public:
    virtual ~MemoryReader() = default;
    virtual bool is_readable(uint64_t address, uint64_t size) = 0;
    // Up to size bytes at address (a live process may return fewer at end of data).
    virtual std::string read_memory(uint64_t address, uint64_t size) = 0;
};

// A copy of one stretch of target memory taken with one read.
class MemoryBuffer : public MemoryReader {
public:
    MemoryBuffer(uint64_t base, std::string bytes);
    // Non-owning view over storage that outlives the buffer (a reused scratch area).
    MemoryBuffer(uint64_t base, const uint8_t* data, size_t size);

    bool is_readable(uint64_t address, uint64_t size) override {
        return address >= base_ && size <= end_ - base_ && address - base_ <= (end_ - base_) - size;
    }
    // Fails with "MemoryBuffer: read at ... out of range [base, end)".
    std::string read_memory(uint64_t address, uint64_t size) override;

    uint64_t base() const { return base_; }
    uint64_t end() const { return end_; }
    // Taken from owned_ on each use, so copies and moves of an owning buffer stay valid.
    const uint8_t* data() const { return owning_ ? reinterpret_cast<const uint8_t*>(owned_.data()) : data_; }

private:
    std::string owned_;
    bool owning_ = false;
    const uint8_t* data_ = nullptr;
    uint64_t base_ = 0;
    uint64_t end_ = 0;
};

// Reader of one live process. Keeps one descriptor of /proc/<pid>/mem, opened on first read.
class ProcessMemory : public MemoryReader {
public:
    explicit ProcessMemory(int pid) : pid_(pid) {}
    ~ProcessMemory() override { close(); }
    ProcessMemory(const ProcessMemory&) = delete;
    ProcessMemory& operator=(const ProcessMemory&) = delete;

    // Read once on first use, never refreshed.
    const MapsList& maps();
    // [address, address + size) lies inside one readable mapping.
    bool is_readable(uint64_t address, uint64_t size) override;
    std::string read_memory(uint64_t address, uint64_t size) override;
    // Same as read_memory into caller storage; returns the bytes read (short at end of data).
    // Safe to call from several threads at once.
    size_t read_into(uint64_t address, uint64_t size, uint8_t* out);
    // read_into with a large range cut into page-aligned parts read at once, one a core.
    size_t read_into_on_all_cores(uint64_t address, uint64_t size, uint8_t* out);
    void close();

private:
    void open_mem();
    // What process_vm_readv gives of the range's start; 0 when it cannot be used.
    size_t read_direct(uint64_t address, uint64_t size, uint8_t* out);
    size_t read_mem_file(uint64_t address, uint64_t size, uint8_t* out);
    int pid_;
    std::mutex open_mutex_;
    common::Fd fd_;
    // process_vm_readv copies once where /proc/<pid>/mem copies twice (through a kernel page,
    // taking the target's memory lock page by page). It serves while the target's pid is one of
    // this namespace (no root prefix), a pidfd shows that the pid still names it, and the
    // kernel allows the call. Either way, a page never touched is made resident by reading it.
    std::atomic<int> direct_{-1};  // -1 not yet known, 0 no, 1 yes
    common::Fd pidfd_;
    std::optional<MapsList> maps_;
};

// A path seen inside the target, as the tool can open it: absolute paths go through
// <prefix>proc/<pid>/root; empty and relative paths are returned unchanged.
std::string resolve_proc_path(int pid, const std::string& path);

// Opens a file of the target read-only, resolving the path inside the target's root so that a
// symlink in a container cannot lead out of it, and only when it is a regular file. A relative
// path is taken from the target's root as well (never the tool's working directory). pid < 0
// opens a host path as it stands. Returns an invalid fd with errno set on failure.
common::Fd open_target_file(int pid, const std::string& path);

// The kernel's base page size as it shows for pid: the smallest KernelPageSize among the first
// mappings of its smaps (under the root prefix), else this system's. 16 or 64 KiB on some arm64
// and ppc64 kernels, where pagemap has one entry per such page.
uint64_t system_page_size(int pid);

std::optional<common::Fd> open_pagemap(int pid);
// Resident bytes over [start, end) ranges; absent when the pagemap cannot be opened or read.
// Without a page size, system_page_size(pid).
std::optional<uint64_t> query_pagemap_resident(int pid, const std::vector<AddressRange>& ranges,
                                               std::optional<uint64_t> page_size = std::nullopt,
                                               const common::Fd* pagemap = nullptr);

}  // namespace tramsel
