import java.io.InputStream;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;

/**
 * Drives a JVM into one GC shape for a short while, so that its GC log shows it. The logs the
 * GC analysis tests read were captured with this program (see the analysis fixtures' SOURCES.md).
 *
 *   GcShapes SHAPE SECONDS
 *
 *   explicit    churn, and call System.gc() every two seconds
 *   humongous   allocate arrays of half a region and more (G1 humongous objects)
 *   tight       hold a live set close to -Xmx while churning: frequent and full collections
 *   metaspace   keep loading fresh copies of a class in new class loaders
 *   calm        a little garbage now and then: rare young collections, nothing else
 *   retain      build a large graph of small live objects, then churn (long marking and full GCs)
 */
public class GcShapes {
    static volatile Object sink;

    public static void main(String[] args) throws Exception {
        String shape = args[0];
        long end = System.nanoTime() + Long.parseLong(args[1]) * 1_000_000_000L;
        switch (shape) {
            case "explicit": explicit(end); break;
            case "humongous": humongous(end); break;
            case "tight": tight(end); break;
            case "metaspace": metaspace(end); break;
            case "calm": calm(end); break;
            case "retain": retain(end); break;
            default: throw new IllegalArgumentException("unknown shape " + shape);
        }
    }

    static void churn(int kb) {
        for (int i = 0; i < kb; i++) sink = new byte[1024];
    }

    static void explicit(long end) throws InterruptedException {
        long nextGc = System.nanoTime();
        while (System.nanoTime() < end) {
            churn(2048);
            if (System.nanoTime() >= nextGc) {
                System.gc();
                nextGc = System.nanoTime() + 2_000_000_000L;
            }
            Thread.sleep(5);
        }
    }

    static void humongous(long end) throws InterruptedException {
        List<byte[]> keep = new ArrayList<>();
        while (System.nanoTime() < end) {
            // 600 KiB and 1.5 MiB: above half of a 1 MiB region
            keep.add(new byte[600 * 1024]);
            sink = new byte[1536 * 1024];
            if (keep.size() > 20) keep.clear();
            churn(64);
            Thread.sleep(2);
        }
    }

    static void tight(long end) {
        // a live set of about 85 % of the heap, turned over slowly
        long max = Runtime.getRuntime().maxMemory();
        int chunks = (int) (max * 85 / 100 / (64 * 1024));
        ArrayDeque<byte[]> live = new ArrayDeque<>();
        while (System.nanoTime() < end) {
            if (live.size() >= chunks) live.poll();
            live.add(new byte[64 * 1024]);
            churn(256);
        }
    }

    static void metaspace(long end) throws Exception {
        byte[] bytes;
        try (InputStream in = GcShapes.class.getResourceAsStream("GcShapes$Loaded.class")) {
            bytes = in.readAllBytes();
        }
        List<Class<?>> keep = new ArrayList<>();
        while (System.nanoTime() < end) {
            ClassLoader loader = new ClassLoader(null) {
                Class<?> define() { return defineClass("GcShapes$Loaded", bytes, 0, bytes.length); }
                { keep.add(define()); }
            };
            sink = loader;
            if (keep.size() > 2000) keep.clear();
            churn(16);
        }
    }

    static void calm(long end) throws InterruptedException {
        while (System.nanoTime() < end) {
            churn(512);
            Thread.sleep(50);
        }
    }

    static final class Node {
        Node next;
        long value;
    }

    static void retain(long end) {
        long max = Runtime.getRuntime().maxMemory();
        long nodes = max * 70 / 100 / 32;
        Node head = null;
        for (long i = 0; i < nodes; i++) {
            Node n = new Node();
            n.next = head;
            n.value = i;
            head = n;
        }
        sink = head;
        while (System.nanoTime() < end) {
            for (int i = 0; i < 100_000; i++) {
                Node n = new Node();
                n.next = head.next;
                head.next = n;
                head = n;  // the graph keeps growing a little and its head moves
            }
            churn(1024);
            Node cut = head;
            for (int i = 0; i < 100_000 && cut.next != null; i++) cut = cut.next;
            cut.next = null;  // the oldest part becomes garbage
        }
    }

    // Copies of this class fill metaspace.
    static final class Loaded {
        static int counter;
        int a, b, c;
        int sum() { return a + b + c + counter; }
    }
}
