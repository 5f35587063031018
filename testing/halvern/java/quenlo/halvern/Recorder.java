package quenlo.halvern;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.text.SimpleDateFormat;
import java.util.Date;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.zip.GZIPOutputStream;

import jdk.jfr.EventType;
import jdk.jfr.FlightRecorder;
import jdk.jfr.Recording;

/**
 * One profiling session: a flight recording that is cut every interval into a gzip-compressed
 * file in the destination, and cut a last time at stop.
 */
final class Recorder {
    // File numbers go on across sessions in the same JVM, so names never repeat.
    private static final AtomicInteger SEQUENCE = new AtomicInteger();

    private final Path destination;
    private final long intervalSeconds;
    private final Map<String, String> settings;
    private final ScheduledExecutorService timer;
    private Recording current;

    Recorder(Config config) {
        destination = java.nio.file.Paths.get(config.string("agent.destination", "/tmp/halvern"));
        intervalSeconds = Math.max(1, config.number("agent.interval", 30));
        settings = settings(config);
        timer = Executors.newSingleThreadScheduledExecutor(r -> {
            Thread t = new Thread(r, "halvern-recorder");
            t.setDaemon(true);
            return t;
        });
    }

    String describe() {
        return "destination " + destination + ", interval " + intervalSeconds + " s, settings " + settings;
    }

    synchronized void start() {
        current = newRecording();
        timer.scheduleAtFixedRate(this::rotate, intervalSeconds, intervalSeconds, TimeUnit.SECONDS);
    }

    synchronized void stop() {
        timer.shutdownNow();
        Recording done = current;
        current = null;
        if (done != null) finish(done);
    }

    private synchronized void rotate() {
        if (current == null) return;
        try {
            // The next recording starts before the finished one stops, so no moment goes unrecorded.
            Recording done = current;
            current = newRecording();
            finish(done);
        } catch (RuntimeException e) {
            Log.error("rotation failed", e);
        }
    }

    private Recording newRecording() {
        Recording r = new Recording(settings);
        r.setName("halvern");
        r.setToDisk(true);
        r.start();
        return r;
    }

    private void finish(Recording r) {
        try {
            r.stop();
            write(r);
        } catch (IOException | RuntimeException e) {
            Log.error("cannot write a recording into " + destination, e);
        } finally {
            r.close();
        }
    }

    private void write(Recording r) throws IOException {
        String name = String.format("%d-%04d-%s.jfr.gz", ProcessHandle.current().pid(), SEQUENCE.incrementAndGet(),
                new SimpleDateFormat("yyyyMMdd-HHmmss").format(new Date()));
        Path part = destination.resolve("." + name + ".part");
        try (InputStream in = r.getStream(null, null)) {
            if (in == null) {
                Log.warn("recording " + name + " holds no data, nothing written");
                return;
            }
            // A new file only (never through an existing name or link), renamed into place when complete.
            try (OutputStream out = new GZIPOutputStream(Files.newOutputStream(part, StandardOpenOption.CREATE_NEW,
                    StandardOpenOption.WRITE), 1 << 16)) {
                in.transferTo(out);
            }
        } catch (IOException | RuntimeException e) {
            Files.deleteIfExists(part);
            throw e;
        }
        Path target = destination.resolve(name);
        Files.move(part, target, StandardCopyOption.ATOMIC_MOVE);
        Log.info("wrote " + target + " (" + Files.size(target) + " bytes)");
    }

    private static Map<String, String> settings(Config config) {
        Set<String> known = new HashSet<>();
        for (EventType t : FlightRecorder.getFlightRecorder().getEventTypes()) known.add(t.getName());
        Map<String, String> s = new LinkedHashMap<>();
        if (config.enabled("wall_clock")) {
            String period = config.number("wall_clock.period_ms", 10) + " ms";
            enable(s, known, "jdk.ExecutionSample", "period", period);
            enable(s, known, "jdk.NativeMethodSample", "period", period);
        }
        if (config.enabled("allocation")) {
            if (known.contains("jdk.ObjectAllocationSample")) {
                enable(s, known, "jdk.ObjectAllocationSample", "throttle", config.number("allocation.rate", 500) + "/s");
            } else {
                enable(s, known, "jdk.ObjectAllocationInNewTLAB", null, null);
                enable(s, known, "jdk.ObjectAllocationOutsideTLAB", null, null);
            }
        }
        if (config.enabled("lock")) {
            String threshold = config.number("lock.threshold_ms", 0) + " ms";
            enable(s, known, "jdk.JavaMonitorEnter", "threshold", threshold);
            enable(s, known, "jdk.JavaMonitorWait", "threshold", threshold);
            enable(s, known, "jdk.ThreadPark", "threshold", threshold);
        }
        if (config.enabled("native_mem")) {
            // Native memory events exist from JDK 20 on (and carry data when NMT is on).
            boolean any = enable(s, known, "jdk.NativeMemoryUsage", "period", "1 s");
            any |= enable(s, known, "jdk.NativeMemoryUsageTotal", "period", "1 s");
            if (!any) Log.warn("this JDK has no native memory events; native_mem records nothing");
        }
        return s;
    }

    private static boolean enable(Map<String, String> s, Set<String> known, String event, String key, String value) {
        if (!known.contains(event)) return false;
        s.put(event + "#enabled", "true");
        if (key != null) s.put(event + "#" + key, value);
        s.put(event + "#stackTrace", "true");  // ignored by events without stacks
        return true;
    }
}
