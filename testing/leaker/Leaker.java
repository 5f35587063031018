import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * Leaker KIND RATE [SECONDS]: keeps leaking one kind of memory, RATE units every second, in ten
 * steps a second, until SECONDS have passed (default 300); then it ends by itself.
 *
 *   direct   RATE MiB of direct ByteBuffers, kept reachable
 *   malloc   RATE MiB of native memory through Unsafe.allocateMemory (64 KiB blocks, touched), as
 *            the native churn program allocates it, never freed
 *   threads  RATE parked threads
 *   classes  RATE proxy classes, each defined by a class loader of its own and kept (metaspace)
 *   steady   nothing kept: RATE MiB of short-lived arrays, as a service makes garbage
 *
 * Prints "READY <pid>" once started.
 */
public class Leaker {
    static final List<Object> kept = new ArrayList<>();
    static volatile Object sink;

    public static void main(String[] args) throws Exception {
        String kind = args[0];
        int rate = Integer.parseInt(args[1]);
        long seconds = args.length > 2 ? Long.parseLong(args[2]) : 300;
        Runnable step = step(kind, rate);
        System.out.println("READY " + ProcessHandle.current().pid());
        System.out.flush();
        long end = System.currentTimeMillis() + seconds * 1000;
        long next = System.currentTimeMillis();
        while (System.currentTimeMillis() < end) {
            step.run();
            next += 100;
            long wait = next - System.currentTimeMillis();
            if (wait > 0) Thread.sleep(wait);
        }
    }

    // One tenth of a second's worth; a rate that does not divide by ten is spread over the steps.
    static Runnable step(String kind, int rate) throws Exception {
        int[] tick = {0};
        java.util.function.IntSupplier share = () -> {
            int t = tick[0]++ % 10;
            return rate * (t + 1) / 10 - rate * t / 10;
        };
        switch (kind) {
            case "direct":
                return () -> {
                    for (int i = share.getAsInt(); i > 0; i--) {
                        ByteBuffer b = ByteBuffer.allocateDirect(1 << 20);
                        for (int off = 0; off < b.capacity(); off += 4096) b.put(off, (byte) 1);
                        kept.add(b);
                    }
                };
            case "malloc": {
                Class<?> type = Class.forName("sun.misc.Unsafe");
                Field f = type.getDeclaredField("theUnsafe");
                f.setAccessible(true);
                Object unsafe = f.get(null);
                Method allocate = type.getMethod("allocateMemory", long.class);
                Method put = type.getMethod("putByte", long.class, byte.class);
                final int block = 64 * 1024;
                return () -> {
                    try {
                        for (int i = share.getAsInt() * 16; i > 0; i--) {
                            long address = (Long) allocate.invoke(unsafe, (long) block);
                            for (int off = 0; off < block; off += 4096) put.invoke(unsafe, address + off, (byte) 1);
                        }
                    } catch (ReflectiveOperationException e) {
                        throw new RuntimeException(e);
                    }
                };
            }
            case "threads":
                return () -> {
                    for (int i = share.getAsInt(); i > 0; i--) {
                        Thread t = new Thread(() -> {
                            try { Thread.sleep(Long.MAX_VALUE); } catch (InterruptedException e) { }
                        }, "leaker-parked-" + kept.size());
                        t.setDaemon(true);
                        t.start();
                        kept.add(t);
                    }
                };
            case "classes":
                return () -> {
                    for (int i = share.getAsInt(); i > 0; i--) {
                        ClassLoader loader = new URLClassLoader(new URL[0], Leaker.class.getClassLoader());
                        kept.add(Proxy.newProxyInstance(loader, new Class<?>[] {java.sql.ResultSet.class},
                                                        (proxy, method, a) -> null));
                    }
                };
            case "steady":
                return () -> {
                    for (int i = share.getAsInt() * 16; i > 0; i--) sink = new byte[64 * 1024];
                };
            default:
                throw new IllegalArgumentException("unknown kind " + kind);
        }
    }
}
