package quenlo.testagent;

import java.nio.file.Files;
import java.nio.file.Path;

/** glibc malloc calls made inside the JVM through the small JNI library shipped beside the jar. */
final class NativeMalloc {
    static final String LIBRARY_FILE = "arthas-agent-native.so";
    static final String[] MALLINFO_FIELDS = {
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost"};

    private static volatile boolean loaded;
    private static volatile String loadError = "not loaded";

    private NativeMalloc() {}

    /** Loads the library from the directory; once loaded it stays bound to this class. */
    static synchronized void load(Path dir) {
        if (loaded) return;
        if (dir == null) {
            loadError = "agent directory unknown";
            return;
        }
        Path lib = dir.resolve(LIBRARY_FILE);
        if (!Files.isRegularFile(lib)) {
            loadError = lib + " does not exist";
            return;
        }
        try {
            System.load(lib.toAbsolutePath().toString());
            loaded = true;
        } catch (UnsatisfiedLinkError | SecurityException e) {
            loadError = "cannot load " + lib + ": " + e.getMessage();
        }
    }

    static boolean isLoaded() { return loaded; }
    static String loadError() { return loadError; }

    /** malloc_trim(0): 1 when memory went back to the system, 0 when not, -1 when there is no malloc_trim. */
    static native int mallocTrim();

    /** mallinfo2 (or mallinfo before glibc 2.33) in MALLINFO_FIELDS order; null when neither exists. */
    static native long[] mallinfo();

    /** malloc_stats() to the JVM's standard error; false when there is none. */
    static native boolean mallocStats();
}
