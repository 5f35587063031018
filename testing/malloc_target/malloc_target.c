/* Target for the malloc reader's live tests and benchmark.
 *
 *   malloc_target <report-file> [fixture|corrupt|bench]
 *
 * Builds arenas with several heaps, tcache and fast-bin chunks, mmapped chunks and a
 * fragmented main heap, parks its threads (so their tcaches stay), writes glibc's own
 * malloc_stats() and mallinfo2() figures to <report-file>, then a last line "READY" and waits
 * until it is killed. No stdio buffer is allocated after the allocation phase: the report is
 * written with write(2) (and "READY" also to standard output), so the figures still describe the heap that is read afterwards.
 * "corrupt" damages one chunk header and makes one fast-bin list a cycle after the figures
 * are written. "bench" makes about 1 GiB of heap in some 10 million chunks over 8 arenas. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum mode { FIXTURE, CORRUPT, BENCH };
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

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <report-file> [fixture|corrupt|bench]\n", argv[0]);
        return 2;
    }
    if (argc > 2 && strcmp(argv[2], "corrupt") == 0) g_mode = CORRUPT;
    if (argc > 2 && strcmp(argv[2], "bench") == 0) g_mode = BENCH;
    const int wide = sizeof(void*) == 8;
    int workers = g_mode == BENCH ? WORKERS_BENCH : WORKERS_FIXTURE;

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
    }
    write_all(out, "READY\n", 6);
    close(out);
    write_all(1, "READY\n", 6);
    for (;;) pause();
}
