import java.lang.reflect.Field;
import java.lang.reflect.Method;

/**
 * NativeChurn MB [SECONDS]: mallocs MB MiB of native memory in 64 KiB blocks (below glibc's
 * mmap threshold, so they come from the malloc heaps), touches it, then frees fifteen blocks of
 * every sixteen. The sixteenth stays allocated and keeps the freed runs from reaching the top of
 * their heap, so glibc keeps them resident until malloc_trim(0) hands the pages back.
 * Prints "READY <pid> freed <bytes>" and sleeps SECONDS (default 300).
 */
public class NativeChurn {
    public static void main(String[] args) throws Exception {
        int mb = Integer.parseInt(args[0]);
        long seconds = args.length > 1 ? Long.parseLong(args[1]) : 300;
        // Through reflection, so that compiling needs no internal API.
        Class<?> type = Class.forName("sun.misc.Unsafe");
        Field f = type.getDeclaredField("theUnsafe");
        f.setAccessible(true);
        Object unsafe = f.get(null);
        Method allocate = type.getMethod("allocateMemory", long.class);
        Method free = type.getMethod("freeMemory", long.class);
        Method put = type.getMethod("putByte", long.class, byte.class);
        final int block = 64 * 1024;
        int count = mb * 16;
        long[] blocks = new long[count];
        for (int i = 0; i < count; i++) {
            blocks[i] = (Long) allocate.invoke(unsafe, (long) block);
            for (int off = 0; off < block; off += 4096) put.invoke(unsafe, blocks[i] + off, (byte) 1);
        }
        long freed = 0;
        for (int i = 0; i < count; i++) {
            if (i % 16 != 15) {
                free.invoke(unsafe, blocks[i]);
                freed += block;
            }
        }
        System.out.println("READY " + ProcessHandle.current().pid() + " freed " + freed);
        System.out.flush();
        Thread.sleep(seconds * 1000);
    }
}
