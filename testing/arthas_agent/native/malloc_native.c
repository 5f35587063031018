/* glibc malloc entry points for the test agent. They are looked up at run time so that the
 * library still loads on a C library without them (musl) and on glibc before 2.33 (no mallinfo2). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <jni.h>
#include <stddef.h>

struct mallinfo_int {
    int arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};
struct mallinfo_size {
    size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};

JNIEXPORT jint JNICALL Java_quenlo_testagent_NativeMalloc_mallocTrim(JNIEnv *env, jclass cls)
{
    int (*trim)(size_t) = (int (*)(size_t))dlsym(RTLD_DEFAULT, "malloc_trim");
    return trim ? trim(0) : -1;
}

JNIEXPORT jlongArray JNICALL Java_quenlo_testagent_NativeMalloc_mallinfo(JNIEnv *env, jclass cls)
{
    jlong v[10];
    struct mallinfo_size (*mi2)(void) = (struct mallinfo_size (*)(void))dlsym(RTLD_DEFAULT, "mallinfo2");
    if (mi2) {
        struct mallinfo_size m = mi2();
        jlong t[10] = {(jlong)m.arena, (jlong)m.ordblks, (jlong)m.smblks, (jlong)m.hblks, (jlong)m.hblkhd,
                       (jlong)m.usmblks, (jlong)m.fsmblks, (jlong)m.uordblks, (jlong)m.fordblks, (jlong)m.keepcost};
        for (int i = 0; i < 10; i++) v[i] = t[i];
    } else {
        struct mallinfo_int (*mi)(void) = (struct mallinfo_int (*)(void))dlsym(RTLD_DEFAULT, "mallinfo");
        if (!mi)
            return NULL;
        /* the old call's int fields wrap past 2 GiB; they are passed on as glibc gives them */
        struct mallinfo_int m = mi();
        jlong t[10] = {m.arena, m.ordblks, m.smblks, m.hblks, m.hblkhd,
                       m.usmblks, m.fsmblks, m.uordblks, m.fordblks, m.keepcost};
        for (int i = 0; i < 10; i++) v[i] = t[i];
    }
    jlongArray out = (*env)->NewLongArray(env, 10);
    if (out)
        (*env)->SetLongArrayRegion(env, out, 0, 10, v);
    return out;
}

JNIEXPORT jboolean JNICALL Java_quenlo_testagent_NativeMalloc_mallocStats(JNIEnv *env, jclass cls)
{
    void (*stats)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, "malloc_stats");
    if (!stats)
        return JNI_FALSE;
    stats();
    return JNI_TRUE;
}
