import java.util.ArrayList;
import java.util.List;
import java.util.Random;

/**
 * Allocation pattern for capturing GC logs: steady short-lived garbage, a retained set that turns
 * over slowly (so objects get promoted and old collections happen), bursts that outrun a small
 * heap (allocation stalls, degenerated or full collections), and an explicit System.gc() now and then.
 *
 *   --seconds S      run time (default 180)
 *   --rate MB        short-lived garbage per second (default 8)
 *   --live MB        retained set (default 16)
 *   --turnover PCT   share of the retained set replaced per second (default 5)
 *   --burst-every S  seconds between bursts, 0 = none (default 30)
 *   --burst-mb MB    size of a burst, held until it is complete (default 40)
 *   --gc-every S     seconds between System.gc() calls, 0 = none (default 60)
 *   --linger S       stay alive S seconds after the churn, allocating nothing (default 0)
 *
 * Prints "DONE" when the churn ends. Run without compiling: java GcChurn.java [options]
 */
public class GcChurn {
    static volatile Object sink;

    public static void main(String[] args) throws Exception {
        long seconds = 180, rate = 8, liveMb = 16, turnover = 5, burstEvery = 30, burstMb = 40, gcEvery = 60, linger = 0;
        for (int i = 0; i < args.length; i++) {
            long v = Long.parseLong(args[i + 1]);
            switch (args[i++]) {
                case "--seconds": seconds = v; break;
                case "--rate": rate = v; break;
                case "--live": liveMb = v; break;
                case "--turnover": turnover = v; break;
                case "--burst-every": burstEvery = v; break;
                case "--burst-mb": burstMb = v; break;
                case "--gc-every": gcEvery = v; break;
                case "--linger": linger = v; break;
                default: throw new IllegalArgumentException("unknown argument " + args[i - 1]);
            }
        }
        final int chunk = 64 * 1024;
        byte[][] live = new byte[(int) (liveMb * 1024 * 1024 / chunk)][];
        for (int i = 0; i < live.length; i++) live[i] = new byte[chunk];
        Random r = new Random(42);
        long start = System.currentTimeMillis(), end = start + seconds * 1000;
        long tick = 0;
        while (System.currentTimeMillis() < end) {
            long bytes = rate * 1024 * 1024 / 10;
            for (long done = 0; done < bytes;) {
                int n = 1024 + r.nextInt(7 * 1024);
                sink = new byte[n];
                done += n;
            }
            for (int i = 0; i < live.length * turnover / 1000; i++) live[r.nextInt(live.length)] = new byte[chunk];
            ++tick;
            if (burstEvery > 0 && tick % (burstEvery * 10) == 0) burst(burstMb);
            if (gcEvery > 0 && tick % (gcEvery * 10) == 0) System.gc();
            long next = start + tick * 100;
            long wait = next - System.currentTimeMillis();
            if (wait > 0) Thread.sleep(wait);
        }
        System.out.println("DONE");
        System.out.flush();
        Thread.sleep(linger * 1000);
    }

    static void burst(long mb) {
        List<byte[]> hold = new ArrayList<>();
        try {
            for (long i = 0; i < mb * 4; i++) hold.add(new byte[256 * 1024]);
        } catch (OutOfMemoryError e) {
            hold.clear();
        }
        sink = hold;
    }
}
