import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * A small long-running Java workload for tests and the demo.
 *
 *   --heap-mb N     keep N MiB of live heap (byte arrays)
 *   --direct-mb N   keep N MiB of direct buffers (native memory)
 *   --threads N     park N extra threads
 *   --churn         keep allocating short-lived garbage so collections happen
 *   --burn N        keep N threads busy on the CPU
 *   --exit-after S  end by itself after S seconds (a safety net for tests)
 *
 * Prints "READY <pid>" on standard output once everything is allocated.
 */
public class Sample {
    static final List<Object> retained = new ArrayList<>();
    static volatile Object sink;

    public static void main(String[] args) throws Exception {
        int heapMb = 0, directMb = 0, threads = 0, burn = 0;
        boolean churn = false;
        long exitAfter = 0;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--heap-mb": heapMb = Integer.parseInt(args[++i]); break;
                case "--direct-mb": directMb = Integer.parseInt(args[++i]); break;
                case "--threads": threads = Integer.parseInt(args[++i]); break;
                case "--churn": churn = true; break;
                case "--burn": burn = Integer.parseInt(args[++i]); break;
                case "--exit-after": exitAfter = Long.parseLong(args[++i]); break;
                default: throw new IllegalArgumentException("unknown argument " + args[i]);
            }
        }
        for (int i = 0; i < heapMb; i++) {
            byte[] b = new byte[1 << 20];
            for (int j = 0; j < b.length; j += 4096) b[j] = 1;
            retained.add(b);
        }
        for (int i = 0; i < directMb; i++) {
            ByteBuffer buf = ByteBuffer.allocateDirect(1 << 20);
            for (int j = 0; j < buf.capacity(); j += 4096) buf.put(j, (byte) 1);
            retained.add(buf);
        }
        for (int i = 0; i < threads; i++) {
            Thread t = new Thread(() -> {
                try { Thread.sleep(Long.MAX_VALUE); } catch (InterruptedException e) { }
            }, "sample-parked-" + i);
            t.setDaemon(true);
            t.start();
        }
        for (int i = 0; i < burn; i++) {
            Thread t = new Thread(() -> {
                long x = 1;
                while (true) {
                    x = x * 6364136223846793005L + 1442695040888963407L;
                    if (x == 0) sink = x;
                }
            }, "sample-burn-" + i);
            t.setDaemon(true);
            t.start();
        }
        System.out.println("READY " + ProcessHandle.current().pid());
        System.out.flush();
        long deadline = exitAfter > 0 ? System.currentTimeMillis() + exitAfter * 1000 : Long.MAX_VALUE;
        while (System.currentTimeMillis() < deadline) {
            if (churn) {
                for (int i = 0; i < 2000; i++) sink = new byte[1024 + (i % 64) * 64];
                Thread.sleep(10);
            } else {
                Thread.sleep(200);
            }
        }
    }
}
