/* Target for the malloc reader's live tests and benchmark.
 *
 *   malloc_target <report-file> [fixture|corrupt|bench]
 *
 * Builds arenas with several heaps, tcache and fast-bin chunks, mmapped chunks and a
 * fragmented main heap, parks its threads (so their tcaches stay), writes glibc's own
 * malloc_stats() and mallinfo2() figures to <report-file>, then a last line "READY" and waits
 * until it is killed. No stdio buffer is allocated after the allocation phase: the report is
 * written with write(2) (and "READY" also to standard output), so the figures still describe the heap that is read afterwards.
 * "corrupt" damages one chunk header, makes one fast-bin list a cycle and one arena its own
 * successor, after the figures are written. "bigmain" grows the main heap past 128 MiB. "bench" makes about 1 GiB of heap in some 10 million chunks over 8 arenas.
 *
 *   malloc_target <report-file> fixture --snapshot <dir>
 *
 * also writes, before "READY", a copy of the process as procfs shows it, under
 * <dir>/proc/4242/ (maps, smaps, mem as a sparse file whose offsets are the addresses, exe,
 * root), so a reader pointed at ROOT_DIR=<dir> sees this process. It serves where the process
 * runs under an emulator (a 32-bit build under qemu-i386 on a kernel without 32-bit support),
 * whose own /proc cannot be read from outside. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum mode { FIXTURE, CORRUPT, BENCH, BIGMAIN };
static enum mode g_mode = FIXTURE;
static const int WORKERS_FIXTURE = 3, WORKERS_BENCH = 8;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_done = 0;
static void* g_fast_victim[8];  /* a fast-bin chunk of each worker, for "corrupt" */
static void* g_size_victim;     /* an in-use chunk of worker 0, for "corrupt" */

/* Kept here so that the compiler cannot drop an allocation it sees unused. */
void* volatile g_keep[64];

static void touch(void* p, size_t n) { memset(p, 0x5a, n); }

/* Small chunks freed past the tcache's 7 land in the fast bins; guards keep them apart. */
static void make_fastbin_chunks(int id) {
    void* small[24];
    void* guard[24];
    for (int i = 0; i < 24; i++) {
        small[i] = malloc(40);
        guard[i] = malloc(200);
        touch(small[i], 40);
    }
    for (int i = 0; i < 24; i++) free(small[i]);
    g_fast_victim[id] = small[23]; /* freed last: head of its fast bin */
    g_keep[8 + id] = guard[0];
}

/* Runs of freed medium chunks leave free pages between in-use ones. */
static void fragment(size_t count, size_t size) {
    void** p = malloc(count * sizeof(void*));
    for (size_t i = 0; i < count; i++) {
        p[i] = malloc(size);
        touch(p[i], size);
    }
    for (size_t i = 0; i < count; i++)
        if ((i / 4) % 2 == 0) free(p[i]);
    free(p);
}

static void fixture_worker(int id) {
    const int wide = sizeof(void*) == 8;
    void* early = malloc(40); /* lies in the arena's first heap */
    g_keep[16 + id] = early;
    /* Large enough to need more than one heap (64 MiB heaps, 1 MiB on 32-bit). */
    size_t big = wide ? (1u << 20) : (64u << 10);
    int nbig = wide ? 70 + 10 * id : 20 + 5 * id;
    for (int i = 0; i < nbig; i++) {
        char* b = malloc(big);
        b[0] = 1;
        if (i % 5 == 4) free(b);
    }
    fragment(400, 3000 + 256 * id);
    if (id == 0) {
        g_size_victim = malloc(100);
        touch(g_size_victim, 100);
    }
    void* late = malloc(40);
    g_keep[24 + id] = late;
    make_fastbin_chunks(id);
    /* The tcache is full now: a fast-bin list that leaves the newest heap and comes back. */
    free(early);
    free(late);
}

static void bench_worker(int id) {
    /* ~1.25 million chunks of 16..200 bytes, about 128 MiB per arena. */
    size_t n = 1250000;
    void** p = malloc(n * sizeof(void*));
    unsigned x = 12345u + (unsigned)id;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        size_t sz = 16 + (x >> 16) % 185;
        p[i] = malloc(sz);
        touch(p[i], sz < 32 ? sz : 32);
    }
    for (size_t i = 0; i < n; i += 16) free(p[i]);
    free(p);
}

static void* worker(void* arg) {
    int id = (int)(intptr_t)arg;
    if (g_mode == BENCH)
        bench_worker(id);
    else
        fixture_worker(id);
    pthread_mutex_lock(&g_lock);
    g_done++;
    pthread_cond_broadcast(&g_cond);
    /* Parked for good: the thread's tcache and arena stay as they are. */
    for (;;) pthread_cond_wait(&g_cond, &g_lock);
    return NULL;
}

static void write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

/* Makes a fast-bin list point back at its own head (safe-linking encoded). */
static void fastbin_cycle(void* mem) {
    uintptr_t* fd = (uintptr_t*)mem;
    *fd = ((uintptr_t)fd >> 12) ^ (uintptr_t)((char*)mem - 2 * sizeof(size_t));
}

/* Everything here avoids malloc: the heap must stay as the figures describe it. */
static char g_maps[1 << 20];
static uintptr_t g_initial_brk;
static char g_out[1 << 20];

static size_t append(size_t at, const char* s, size_t n) {
    if (at + n < sizeof g_out) memcpy(g_out + at, s, n);
    return at + n;
}

static int snapshot(const char* dir) {
    char path[4200], base[4096];
    snprintf(base, sizeof base, "%s/proc", dir);
    mkdir(base, 0755);
    snprintf(base, sizeof base, "%s/proc/4242", dir);
    if (mkdir(base, 0755) != 0 && errno != EEXIST) return -1;

    int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    size_t len = 0;
    for (ssize_t n; (n = read(in, g_maps + len, sizeof g_maps - 1 - len)) > 0;) len += (size_t)n;
    close(in);
    g_maps[len] = 0;

    snprintf(path, sizeof path, "%s/mem", base);
    int mem = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (mem < 0) return -1;
    uintptr_t brk_end = ((uintptr_t)sbrk(0) + 4095) & ~(uintptr_t)4095;
    size_t maps_len = 0, smaps_len = 0;
    static char smaps[1 << 20];
    for (char* line = g_maps; *line;) {
        char* nl = strchr(line, '\n');
        size_t n = nl ? (size_t)(nl - line) : strlen(line);
        char* rest;
        uintptr_t start = strtoul(line, &rest, 16);
        uintptr_t end = strtoul(rest + 1, &rest, 16);
        char perms[5] = {0};
        memcpy(perms, rest + 1, 4);
        const char* slash = memchr(line, '/', n);
        const char* bracket = memchr(line, '[', n);
        int anonymous = !slash && !bracket;
        /* The emulator does not label the break area: show it as the kernel would. */
        int heap = anonymous && start <= g_initial_brk && g_initial_brk < end && brk_end > start && brk_end <= end;
        char fields[256];
        const char* after = rest + 1; /* "rw-p 00000000 00:00 0 ..." */
        size_t flen = (size_t)(line + n - after);
        if (flen >= sizeof fields) flen = sizeof fields - 1;
        memcpy(fields, after, flen);
        fields[flen] = 0;
        char head[512];
        int hl;
        if (heap) {
            uintptr_t hs = g_initial_brk & ~(uintptr_t)4095; /* bss may share the mapping */
            if (hs > start) {
                hl = snprintf(head, sizeof head, "%lx-%lx %s", (unsigned long)start, (unsigned long)hs, fields);
                maps_len = append(maps_len, head, (size_t)hl);
                maps_len = append(maps_len, "\n", 1);
                smaps_len += (size_t)snprintf(smaps + smaps_len, sizeof smaps - smaps_len, "%s\nRss: %lu kB\n", head,
                                              (unsigned long)((hs - start) / 1024));
                start = hs;
            }
            hl = snprintf(head, sizeof head, "%lx-%lx %s [heap]", (unsigned long)start, (unsigned long)brk_end, fields);
            maps_len = append(maps_len, head, (size_t)hl);
            maps_len = append(maps_len, "\n", 1);
            smaps_len += (size_t)snprintf(smaps + smaps_len, sizeof smaps - smaps_len, "%s\nRss: %lu kB\n", head,
                                          (unsigned long)((brk_end - start) / 1024));
            if (brk_end < end) {
                hl = snprintf(head, sizeof head, "%lx-%lx %s", (unsigned long)brk_end, (unsigned long)end, fields);
                maps_len = append(maps_len, head, (size_t)hl);
                maps_len = append(maps_len, "\n", 1);
                smaps_len += (size_t)snprintf(smaps + smaps_len, sizeof smaps - smaps_len, "%s\nRss: 0 kB\n", head);
            }
        } else {
            maps_len = append(maps_len, line, n);
            maps_len = append(maps_len, "\n", 1);
            if (smaps_len + n + 64 < sizeof smaps) {
                memcpy(smaps + smaps_len, line, n);
                smaps_len += n;
                smaps_len += (size_t)snprintf(smaps + smaps_len, 64, "\nRss: %lu kB\n",
                                              (unsigned long)((end - start) / 1024));
            }
        }
        if (perms[0] == 'r' && !(bracket && bracket[1] == 'v'))
            pwrite(mem, (const void*)start, end - start, (off_t)start);
        line += n + (nl ? 1 : 0);
    }
    close(mem);

    snprintf(path, sizeof path, "%s/maps", base);
    int f = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    write_all(f, g_out, maps_len);
    close(f);
    snprintf(path, sizeof path, "%s/smaps", base);
    f = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    write_all(f, smaps, smaps_len);
    close(f);
    char exe[4096];
    ssize_t el = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (el <= 0) return -1;
    exe[el] = 0;
    snprintf(path, sizeof path, "%s/exe", base);
    symlink(exe, path);
    snprintf(path, sizeof path, "%s/root", base);
    symlink("/", path);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <report-file> [fixture|corrupt|bench]\n", argv[0]);
        return 2;
    }
    if (argc > 2 && strcmp(argv[2], "corrupt") == 0) g_mode = CORRUPT;
    if (argc > 2 && strcmp(argv[2], "bench") == 0) g_mode = BENCH;
    if (argc > 2 && strcmp(argv[2], "bigmain") == 0) g_mode = BIGMAIN;
    const int wide = sizeof(void*) == 8;
    int workers = g_mode == BENCH ? WORKERS_BENCH : WORKERS_FIXTURE;
    /* Room for the break: an emulator may otherwise place mappings right after it, and glibc
       would then fall back to a non-contiguous main arena. A kernel unmaps it again. */
    g_initial_brk = (uintptr_t)sbrk(0);
    if (brk((char*)g_initial_brk + (64 << 20)) == 0) brk((void*)g_initial_brk);

    if (g_mode != BENCH) {
        /* A fixed threshold: the 1 MiB (64 KiB) chunks stay in heaps, larger ones are mmapped. */
        mallopt(M_MMAP_THRESHOLD, wide ? (4 << 20) : (256 << 10));
        size_t mm = wide ? (6u << 20) : (1u << 20);
        void* m1 = malloc(mm);
        void* m2 = malloc(mm);
        void* m3 = malloc(2 * mm);
        touch(m1, 4096);
        g_keep[0] = m1;
        g_keep[1] = m2;
        g_keep[2] = m3;
        free(m2);
        fragment(2000, 3000);
        /* "bigmain": a main heap above 128 MiB, too large for one copy. */
        if (g_mode == BIGMAIN) fragment(wide ? 40000 : 2000, 4000);
        make_fastbin_chunks(7);
    }

    pthread_t t[8];
    for (int i = 0; i < workers; i++) pthread_create(&t[i], NULL, worker, (void*)(intptr_t)i);
    pthread_mutex_lock(&g_lock);
    while (g_done < workers) pthread_cond_wait(&g_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);

    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return 1;
    char line[512];
    struct mallinfo2 mi = mallinfo2();
    int n = snprintf(line, sizeof line,
                     "mallinfo2 arena=%zu ordblks=%zu smblks=%zu hblks=%zu hblkhd=%zu fsmblks=%zu uordblks=%zu "
                     "fordblks=%zu keepcost=%zu\n",
                     mi.arena, mi.ordblks, mi.smblks, mi.hblks, mi.hblkhd, mi.fsmblks, mi.uordblks, mi.fordblks,
                     mi.keepcost);
    write_all(out, line, (size_t)n);
    /* malloc_stats() prints to stderr, unbuffered. */
    int saved = dup(2);
    dup2(out, 2);
    malloc_stats();
    dup2(saved, 2);
    close(saved);

    if (g_mode == CORRUPT) {
        fastbin_cycle(g_fast_victim[0]);
        ((size_t*)g_size_victim)[-1] = (size_t)0x7ffffff0 | 1; /* implausible size, keeps PREV_INUSE */
        if (sizeof(void*) == 8) {
            /* The arena of worker 0 (heap_info.ar_ptr at its heap's base) gets itself as next:
               malloc_state.next lies at 2160 on x86-64 from glibc 2.27 on. */
            char* heap = (char*)((uintptr_t)g_size_victim & ~(uintptr_t)((64u << 20) - 1));
            char* arena = *(char**)heap;
            *(char**)(arena + 2160) = arena;
        }
    }
    if (argc > 4 && strcmp(argv[3], "--snapshot") == 0 && snapshot(argv[4]) != 0) {
        write_all(out, "SNAPSHOT FAILED\n", 16);
        return 1;
    }
    write_all(out, "READY\n", 6);
    close(out);
    write_all(1, "READY\n", 6);
    for (;;) pause();
}
