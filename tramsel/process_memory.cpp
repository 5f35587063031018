/*
 * Turns procfs text and raw target memory into values a heap reader can use. Maps and smaps are
 * read whole and parsed line by line; small lookups then pick the libc, the heap and resident
 * sizes out of the entries. Live reads try process_vm_readv first and hand what is left to the
 * process's mem file, which supplies the error text. One mutex guards the opening and closing of
 * descriptors, while the reads themselves run outside it. Opening target files and counting
 * resident pages stand beside this and build their procfs paths with the same root_join.
 */
#include "tramsel/process_memory.h"

#include "common/confine.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/pattern.h"
#include "common/fd.h"
#include "common/text.h"
#include "tramsel/errors.h"

namespace tramsel {

namespace {

// Text of `line` after the matched group `g` (a view into it).
std::string_view rest_after(std::string_view line, std::string_view g) {
    // Pointer subtraction turns the group's end into an offset, which holds only while `g` points
    // into the very buffer `line` views, not a copy of it.
    return line.substr(static_cast<size_t>(g.data() + g.size() - line.data()));
}

// Reports no errors: text without leading hex digits gives 0 and a value past 64 bits saturates.
// Callers pass groups their pattern has limited to hex digits. The copy supplies the terminating
// NUL that strtoull needs.
uint64_t hex(std::string_view s) { return std::strtoull(std::string(s).c_str(), nullptr, 16); }

std::string read_whole_file(const std::string& path) {
    auto text = common::read_host_file(path);
    // Takes errno as the failed read left it, so nothing that may change errno can go between the
    // two lines.
    if (!text) throw std::system_error(errno, std::generic_category(), path);
    return std::move(*text);
}

std::string_view last_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string get_root_path() {
    // An empty ROOT_DIR counts as unset, hence the test of the first character too.
    const char* v = std::getenv("ROOT_DIR");
    return (v && *v) ? std::string(v) : std::string("/");
}

// With ROOT_DIR=/host, both "proc/42/maps" and "/proc/42/maps" give "/host/proc/42/maps": leading
// slashes go and one separator is ensured.
std::string root_join(std::string_view relative) {
    std::string root = get_root_path();
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (root.empty() || root.back() != '/') root.push_back('/');
    root.append(relative);
    return root;
}

MapsList parse_maps_text(std::string_view text) {
    // Groups: start, end, permissions, offset, device, inode. The device is matched only to step
    // over it; the end of the inode marks where the path begins.
    static const common::Pattern line_re(
        R"(([0-9a-fA-F]+)-([0-9a-fA-F]+)\s+([rwxps-]+)\s+([0-9a-fA-F]+)\s+([0-9a-fA-F:]+)\s+(\d+))");
    MapsList out;
    common::for_each_line(text, [&](std::string_view raw) {
        // The groups are located inside this copy, so it must live until the path has been cut out
        // of it.
        std::string line(common::strip(raw));
        auto m = line_re.match(line);
        if (!m) return;
        MapsEntry e;
        e.start = hex(*m->group(1));
        e.end = hex(*m->group(2));
        e.perms = m->str(3);
        e.offset = hex(*m->group(4));
        // The path is taken by position: it may hold bytes that are not UTF-8.
        e.path = common::strip(rest_after(line, *m->group(6)));
        out.push_back(std::move(e));
    });
    return out;
}

MapsList read_maps(int pid) {
    std::string path = root_join(fmt::format("proc/{}/maps", pid));
    std::string text;
    try {
        text = read_whole_file(path);
    } catch (const std::system_error&) {
        // Whatever the cause, the caller sees one ReadError; the errno text is not passed on.
        throw ReadError(fmt::format("No such process or no permission: {}", path));
    }
    return parse_maps_text(text);
}

bool is_libc_path(std::string_view path) {
    std::string_view name = last_component(path);
    // "libc.so.6" passes here and "libc-2.31.so" by the test below, while "libcrypto.so" passes
    // neither.
    if (name.find("libc.so") != std::string_view::npos) return true;
    return name.starts_with("libc-") && name.ends_with(".so");
}

std::optional<LibcMapping> get_libc_mapping(const MapsList& maps) {
    std::optional<LibcMapping> best;
    for (const auto& e : maps) {
        if (!is_libc_path(e.path)) continue;
        // `end` is that of this lowest mapping alone. A library is usually mapped as several
        // entries, so it is not the end of the whole library.
        if (!best || e.start < best->start) best = LibcMapping{e.start, e.end, e.path};
    }
    return best;
}

std::optional<AddressRange> get_heap_range(const MapsList& maps) {
    for (const auto& e : maps)
        if (e.path == "[heap]") return AddressRange{e.start, e.end};
    return std::nullopt;
}

std::vector<SmapsEntry> parse_smaps_text(std::string_view text) {
    static const common::Pattern header_re(R"(([0-9a-fA-F]+)-([0-9a-fA-F]+)\s+\S+\s+\S+\s+\S+\s+(\d+))");
    std::vector<SmapsEntry> out;
    // Stays false until a header has been taken, so that an Rss line ahead of it cannot reach
    // out.back() on an empty vector.
    bool open = false;
    common::for_each_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        // A cheap test ahead of the pattern: an address has at most 16 hex digits, so a header's
        // dash falls within the first 20 characters. Lines such as "Rss: 12 kB" never reach the
        // pattern.
        if (!std::isspace(static_cast<unsigned char>(line[0])) &&
            line.substr(0, 20).find('-') != std::string_view::npos) {
            if (auto m = header_re.match(line)) {
                out.push_back(SmapsEntry{hex(*m->group(1)), hex(*m->group(2)), std::string(common::strip(rest_after(line, *m->group(3)))), 0});
                open = true;
                return;
            }
        }
        if (open && line.starts_with("Rss:")) {
            std::istringstream fields{std::string(line)};
            std::string label, value;
            fields >> label >> value;
            // The unit is taken to be kB: "Rss: 12 kB" gives 12 * 1024 = 12288 bytes.
            out.back().rss = std::strtoull(value.c_str(), nullptr, 10) * 1024;
        }
    });
    return out;
}

std::vector<SmapsEntry> parse_smaps(int pid) {
    return parse_smaps_text(read_whole_file(root_join(fmt::format("proc/{}/smaps", pid))));
}

SmapsIndex build_smaps_index(const std::vector<SmapsEntry>& entries) {
    SmapsIndex index;
    for (const auto& e : entries) index[e.start] += e.rss;
    return index;
}

uint64_t smaps_rss_in_range(const SmapsIndex& index, uint64_t start, uint64_t end) {
    uint64_t total = 0;
    // An entry counts whole or not at all, by its start. For [0x2000, 0x4000), one starting at
    // 0x1000 is left out even if it runs past 0x2000, and one starting at 0x3000 is added in full.
    for (auto it = index.lower_bound(start); it != index.end() && it->first < end; ++it) total += it->second;
    return total;
}

// The size comes from owned_, since the parameter has been moved from. This relies on owned_ being
// declared before end_: members are initialised in declaration order.
MemoryBuffer::MemoryBuffer(uint64_t base, std::string bytes)
    : owned_(std::move(bytes)),
      owning_(true),
      base_(base),
      end_(base + owned_.size()) {}

// owning_ keeps its default of false, which makes data() return the caller's pointer.
MemoryBuffer::MemoryBuffer(uint64_t base, const uint8_t* data, size_t size)
    : data_(data), base_(base), end_(base + size) {}

std::string MemoryBuffer::read_memory(uint64_t address, uint64_t size) {
    // All or nothing, unlike a live read, which may come back short. Checking first also keeps
    // address - base_ below from wrapping.
    if (!is_readable(address, size))
        throw ReadError(fmt::format("MemoryBuffer: read at {:#x} size {} out of range [{:#x}, {:#x})", address, size,
                                    base_, end_));
    return std::string(reinterpret_cast<const char*>(data() + (address - base_)), size);
}

// The first call fills maps_ without a lock, and read_mem_file looks at maps_ too, so make that
// call before several threads read through this object.
const MapsList& ProcessMemory::maps() {
    if (!maps_) maps_ = read_maps(pid_);
    return *maps_;
}

bool ProcessMemory::is_readable(uint64_t address, uint64_t size) {
    for (const auto& e : maps()) {
        // The first mapping that holds the address decides; a range running on into the next one
        // is refused even if that is readable. Comparing with e.end - address avoids the overflow
        // address + size could have.
        if (address >= e.start && address < e.end) {
            return e.perms.find('r') != std::string::npos && size <= e.end - address;
        }
    }
    return false;
}

void ProcessMemory::open_mem() {
    // Test and open sit under one lock, so threads arriving together open the file once.
    std::lock_guard lock(open_mutex_);
    if (fd_) return;
    std::string path = root_join(fmt::format("proc/{}/mem", pid_));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ReadError(
            fmt::format("Cannot open {} (run as same user as target or root): {}", path, std::strerror(errno)));
    fd_.reset(fd);
}

size_t ProcessMemory::read_direct(uint64_t address, uint64_t size, uint8_t* out) {
    int direct = direct_.load();
    if (direct < 0) {
        // Several threads may have seen -1. They pass one at a time, and the test of pidfd_ keeps
        // a later one from opening a second descriptor. Where pidfd_open fails, pidfd_ stays
        // invalid and direct becomes 0.
        std::lock_guard lock(open_mutex_);
        if (!pidfd_ && get_root_path() == "/") pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        direct_ = direct = pidfd_ ? 1 : 0;
    }
    size_t done = 0;
    while (direct && done < size) {
        iovec local{out + done, size - done};
        iovec remote{reinterpret_cast<void*>(address + done), size - done};
        ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // These two errors concern the call itself, so direct_ turns it off for later reads as
        // well. Others, such as EFAULT for an unmapped address, end only this attempt.
        if (n < 0 && (errno == ENOSYS || errno == EPERM)) direct_ = direct = 0;  // a seccomp filter, say
        // The rest, and what failed, goes through the memory file, whose failures say why.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A pid names a process only while it lives: the bytes are the target's when it still runs
    // after the read (its pidfd becomes readable once it has ended).
    pollfd ended{pidfd_.get(), POLLIN, 0};
    // A zero timeout makes poll return 0 at once while the process runs; any other result discards
    // the bytes. When nothing was read there is nothing to vouch for, and pidfd_ may not even be
    // open.
    if (done && ::poll(&ended, 1, 0) != 0)
        throw ReadError(fmt::format("Read at {:#x} size {} failed: pid {} ended while it was read", address, size, pid_));
    return done;
}

size_t ProcessMemory::read_into(uint64_t address, uint64_t size, uint8_t* out) {
    const size_t direct = read_direct(address, size, out);
    // The direct count moves address and output on together: if 4096 of 8192 bytes came directly,
    // the file is asked for 4096 more at address + 4096.
    return direct == size ? direct : direct + read_mem_file(address + direct, size - direct, out + direct);
}

size_t ProcessMemory::read_mem_file(uint64_t address, uint64_t size, uint8_t* out) {
    open_mem();
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread64(fd_.get(), out + done, size - done, static_cast<off64_t>(address + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before the formatting below, which may change errno.
            int err = errno;
            std::string where = "address lies in no mapping";
            if (maps_) {
                for (const auto& e : *maps_)
                    if (address >= e.start && address < e.end) {
                        where = fmt::format("mapping {:#x}-{:#x} {} {}", e.start, e.end, e.perms, e.path);
                        break;
                    }
            }
            throw ReadError(fmt::format("Read at {:#x} size {} failed: {}\n  pid {}, {}", address, size,
                                        std::strerror(err), pid_, where));
        }
        // Only end of data gives a short count. An error part way throws, even when earlier bytes
        // are already in `out`.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t ProcessMemory::read_into_on_all_cores(uint64_t address, uint64_t size, uint8_t* out) {
    constexpr uint64_t PART_MIN = 4ull << 20;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the cores this tool may run on, not those of the machine; if the mask cannot be had,
    // one core means one plain read.
    const size_t cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<size_t>(CPU_COUNT(&cpus)) : 1;
    // Each part gets at least 4 MiB: 10 MiB on four cores makes two parts, and anything under 8
    // MiB falls to the single read below.
    const size_t parts = std::min<uint64_t>(cores, size / PART_MIN);
    if (parts < 2) return read_into(address, size, out);
    const uint64_t step = (size / parts + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    std::vector<size_t> got(parts);
    std::vector<std::exception_ptr> failed(parts);
    // The test comes first because size - k * step would wrap for a part that starts past the end.
    auto part_size = [&](size_t k) { return k * step >= size ? 0 : std::min(step, size - k * step); };
    // An exception leaving a thread would end the program, so it is kept for the caller's thread.
    // Each part writes only its own slot of `got` and `failed`, which needs no lock.
    auto read_part = [&](size_t k) {
        try {
            got[k] = read_into(address + k * step, part_size(k), out + k * step);
        } catch (...) {
            failed[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (size_t k = 1; k < parts; ++k) {
        try {
            threads.emplace_back(read_part, k);
        } catch (const std::system_error&) {
            read_part(k);  // no thread to be had: read it here
        }
    }
    read_part(0);
    // Joined before any rethrow: the threads use these locals and `out`, and destroying a joinable
    // thread ends the program.
    for (auto& t : threads) t.join();
    // As one read would have: the first failure is passed on, and a short part ends the data.
    size_t total = 0;
    for (size_t k = 0; k < parts; ++k) {
        if (failed[k]) std::rethrow_exception(failed[k]);
        total += got[k];
        // Stopping at the gap keeps the total a contiguous run from the start of `out`, even if
        // later parts were read in full.
        if (got[k] < part_size(k)) break;
    }
    return total;
}

std::string ProcessMemory::read_memory(uint64_t address, uint64_t size) {
    // Sizes come from the target's own data: nothing larger than a bulk heap copy is taken.
    constexpr uint64_t MAX_READ_BYTES = 128ull << 20;
    // Refused before the string is allocated. The limit is 128 MiB and holds here only; read_into
    // has none.
    if (size > MAX_READ_BYTES)
        throw ReadError(fmt::format("Read at {:#x} size {} refused: larger than {} bytes", address, size, MAX_READ_BYTES));
    std::string out(size, '\0');
    size_t n = read_into(address, size, reinterpret_cast<uint8_t*>(out.data()));
    // The string's length tells the caller how much was really read.
    out.resize(n);
    return out;
}

void ProcessMemory::close() {
    // The lock does not cover a read in progress, so none may be running. The pidfd and the maps
    // are kept, and a later read can open the file again.
    std::lock_guard lock(open_mutex_);
    fd_.reset();
}

std::string resolve_proc_path(int pid, const std::string& path) {
    // For pid 42 and no prefix, "/usr/lib/x.so" becomes "/proc/42/root/usr/lib/x.so". This joins
    // text only; open_target_file is what resolves links inside the target's root.
    if (path.empty() || path.front() != '/') return path;
    return root_join(fmt::format("proc/{}/root", pid)) + path;
}

common::Fd open_target_file(int pid, const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the tool's own.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (path.empty()) {
        // No system call has failed here, so errno is set by hand to keep the promise made to
        // callers.
        errno = ENOENT;
        return {};
    }
    common::Fd fd;
    // The path may come from the target's own memory (its link map): relative ones too stay
    // inside its root.
    if (pid >= 0) {
        try {
            auto root = common::TargetRoot::at(root_join(fmt::format("proc/{}/root", pid)));
            fd.reset(root.open_for_read(path, flags));
        } catch (const common::ConfineError&) {
            return {};
        }
    } else {
        fd.reset(common::open_regular(path, flags));
    }
    if (!fd) return {};
    struct stat st {};
    // Asks the open descriptor, not the path, so the type checked is that of the file that will be
    // read.
    if (::fstat(fd.get(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return {};
    }
    // Reads below are plain blocking reads of a regular file.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

uint64_t system_page_size(int pid) {
    // Worked out once per run, as this system's page size does not change; it is the answer when
    // smaps cannot be opened or has no usable line.
    static const uint64_t own = [] {
        long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<uint64_t>(n) : PAGE_SIZE;
    }();
    common::Fd fd(::open(root_join(fmt::format("proc/{}/smaps", pid)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return own;
    // The first few mappings say it; huge-page mappings say more, so the smallest counts.
    char buf[16384];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    std::optional<uint64_t> smallest;
    common::for_each_line(std::string_view(buf, got), [&](std::string_view line) {
        static constexpr std::string_view KEY = "KernelPageSize:";
        if (!line.starts_with(KEY)) return;
        auto fields = common::split_fields(line.substr(KEY.size()));
        // A line cut off by the end of the buffer lacks its full unit and is dropped here, so a
        // truncated number is never used.
        if (fields.size() != 2 || fields[1] != "kB") return;
        auto kb = common::to_number<uint64_t>(fields[0]);
        if (kb && *kb > 0 && std::has_single_bit(*kb) && (!smallest || *kb * 1024 < *smallest)) smallest = *kb * 1024;
    });
    return smallest.value_or(own);
}

std::optional<common::Fd> open_pagemap(int pid) {
    std::string path = root_join(fmt::format("proc/{}/pagemap", pid));
    common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return fd;
}

std::optional<uint64_t> query_pagemap_resident(int pid, const std::vector<AddressRange>& ranges,
                                               std::optional<uint64_t> page_size_given, const common::Fd* pagemap) {
    // No ranges is a known zero, not a failure, and needs no pagemap.
    if (ranges.empty()) return 0;
    const uint64_t page_size = page_size_given ? *page_size_given : system_page_size(pid);
    std::optional<common::Fd> own;
    // A descriptor passed in is only borrowed; one opened here belongs to `own` and closes on
    // return.
    if (!pagemap) {
        own = open_pagemap(pid);
        if (!own) return std::nullopt;
        pagemap = &*own;
    }
    uint64_t resident = 0;
    // Read in slices: a range as large as the target claims costs no more memory than one slice.
    constexpr uint64_t SLICE = 65536;
    std::vector<uint64_t> entries;
    // Addresses become page numbers, both ends rounded down: 0x10000-0x13000 with 4096-byte pages
    // is pages 16 to 18, three entries.
    for (const auto& whole : ranges)
      for (uint64_t at = whole.start / page_size, stop = whole.end / page_size; at < stop;) {
        uint64_t first = at, last = std::min(stop, at + SLICE);
        // Moved on before the read, so that the `continue` for a short slice goes to the next one
        // instead of repeating it.
        at = last;
        uint64_t count = last - first;
        entries.resize(count);
        size_t want = count * sizeof(uint64_t), got = 0;
        auto* out = reinterpret_cast<char*>(entries.data());
        while (got < want) {
            // Pagemap holds one 8-byte entry per page, so page 16 is found at byte 128.
            ssize_t n = ::pread64(pagemap->get(), out + got, want - got, static_cast<off64_t>(first * 8 + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                // An error gives up the whole sum: absent means unknown, where a partial figure
                // would look like an answer.
                return std::nullopt;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < want) continue;
        // Bit 63 marks a page present in RAM; swapped-out pages do not have it and are not
        // counted.
        for (uint64_t e : entries)
            if (e >> 63) resident += page_size;
      }
    return resident;
}

}  // namespace tramsel
