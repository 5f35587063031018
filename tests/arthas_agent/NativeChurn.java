import java.lang.reflect.Field;

/**
 * Leaves a large amount of malloc'ed, freed but still resident memory in the C heap: allocates
 * N MiB in 16 KiB blocks through Unsafe (plain malloc), touches every page, then frees all blocks
 * but every 64th, so glibc keeps the holes and only malloc_trim gives them back.
 * Prints "READY <pid>" once freed; ends by itself after the given seconds.
 */
public class NativeChurn {
    public static void main(String[] args) throws Exception {
        int mb = Integer.parseInt(args[0]);
        long exitAfter = Long.parseLong(args[1]);
        Field f = sun.misc.Unsafe.class.getDeclaredField("theUnsafe");
        f.setAccessible(true);
        sun.misc.Unsafe u = (sun.misc.Unsafe) f.get(null);
        int block = 16 * 1024;
        int n = (int) ((long) mb * 1024 * 1024 / block);
        long[] p = new long[n];
        for (int i = 0; i < n; i++) {
            p[i] = u.allocateMemory(block);
            for (int off = 0; off < block; off += 4096) u.putByte(p[i] + off, (byte) 1);
        }
        for (int i = 0; i < n; i++) if (i % 64 != 63) u.freeMemory(p[i]);
        System.out.println("READY " + ProcessHandle.current().pid());
        System.out.flush();
        Thread.sleep(exitAfter * 1000);
    }
}
