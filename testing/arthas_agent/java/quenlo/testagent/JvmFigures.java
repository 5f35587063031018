package quenlo.testagent;

import java.lang.instrument.Instrumentation;
import java.lang.management.BufferPoolMXBean;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.lang.management.OperatingSystemMXBean;
import java.lang.management.RuntimeMXBean;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.IdentityHashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/** The JVM's own figures, read from its management beans, in the agent's reply shapes. */
final class JvmFigures {
    private JvmFigures() {}

    /** "G1 Eden Space" → "g1_eden_space", "CodeHeap 'non-nmethods'" → "codeheap_'non-nmethods'". */
    static String normalize(String name) {
        return name.toLowerCase(Locale.ROOT).replace(' ', '_');
    }

    static Map<String, Object> memoryEntry(String type, String name, long used, long total, long max) {
        return Json.obj("type", type, "name", name, "used", used, "total", total, "max", max);
    }

    /** Sections heap, nonheap, buffer_pool; each list of entries as the memory command gives them. */
    static Map<String, Object> memoryInfo() {
        Map<String, Object> info = new LinkedHashMap<>();
        MemoryUsage heap = ManagementFactory.getMemoryMXBean().getHeapMemoryUsage();
        MemoryUsage nonHeap = ManagementFactory.getMemoryMXBean().getNonHeapMemoryUsage();
        info.put("heap", section("heap", heap, MemoryType.HEAP));
        info.put("nonheap", section("nonheap", nonHeap, MemoryType.NON_HEAP));
        List<Object> buffers = new ArrayList<>();
        for (BufferPoolMXBean b : ManagementFactory.getPlatformMXBeans(BufferPoolMXBean.class)) {
            buffers.add(memoryEntry("buffer_pool", normalize(b.getName()), b.getMemoryUsed(), b.getTotalCapacity(), -1));
        }
        info.put("buffer_pool", buffers);
        return info;
    }

    private static List<Object> section(String name, MemoryUsage total, MemoryType type) {
        List<Object> list = new ArrayList<>();
        list.add(memoryEntry(name, name, total.getUsed(), total.getCommitted(), total.getMax()));
        for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
            if (pool.getType() != type || !pool.isValid()) continue;
            MemoryUsage u = pool.getUsage();
            if (u == null) continue;
            list.add(memoryEntry(name, normalize(pool.getName()), u.getUsed(), u.getCommitted(), u.getMax()));
        }
        return list;
    }

    static List<Map<String, Object>> gcInfos() {
        List<Map<String, Object>> list = new ArrayList<>();
        for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
            list.add(Json.obj("name", normalize(gc.getName()),
                    "collectionCount", Math.max(0, gc.getCollectionCount()),
                    "collectionTime", Math.max(0, gc.getCollectionTime())));
        }
        return list;
    }

    static Map<String, Object> runtimeInfo() {
        RuntimeMXBean rt = ManagementFactory.getRuntimeMXBean();
        OperatingSystemMXBean os = ManagementFactory.getOperatingSystemMXBean();
        return Json.obj("osName", System.getProperty("os.name"),
                "osVersion", System.getProperty("os.version"),
                "javaVersion", System.getProperty("java.version"),
                "javaHome", System.getProperty("java.home"),
                "systemLoadAverage", os.getSystemLoadAverage(),
                "processors", os.getAvailableProcessors(),
                "uptime", rt.getUptime() / 1000,
                "timestamp", System.currentTimeMillis());
    }

    /** Java threads with the CPU they used over one sampling interval, busiest first. */
    static List<Map<String, Object>> threads(long sampleMillis) throws InterruptedException {
        ThreadMXBean mx = ManagementFactory.getThreadMXBean();
        boolean cpu = mx.isThreadCpuTimeSupported();
        if (cpu && !mx.isThreadCpuTimeEnabled()) {
            try {
                mx.setThreadCpuTimeEnabled(true);
            } catch (UnsupportedOperationException | SecurityException e) {
                cpu = false;
            }
        }
        Set<Thread> all = Thread.getAllStackTraces().keySet();
        Map<Long, Long> before = new HashMap<>();
        long t0 = System.nanoTime();
        for (Thread t : all) before.put(t.getId(), cpu ? mx.getThreadCpuTime(t.getId()) : -1);
        Thread.sleep(sampleMillis);
        long elapsed = Math.max(1, System.nanoTime() - t0);
        List<Map<String, Object>> list = new ArrayList<>();
        for (Thread t : all) {
            long now = cpu ? mx.getThreadCpuTime(t.getId()) : -1;
            long was = before.getOrDefault(t.getId(), -1L);
            long deltaNs = now >= 0 && was >= 0 ? Math.max(0, now - was) : 0;
            double pct = Math.round(deltaNs * 10000.0 / elapsed) / 100.0;
            ThreadGroup g = t.getThreadGroup();
            list.add(Json.obj("id", t.getId(), "name", t.getName(), "group", g == null ? "" : g.getName(),
                    "priority", t.getPriority(), "state", t.getState().name(), "cpu", pct,
                    "deltaTime", deltaNs / 1_000_000, "time", Math.max(0, now) / 1_000_000,
                    "interrupted", t.isInterrupted(), "daemon", t.isDaemon()));
        }
        list.sort((a, b) -> Double.compare((Double) b.get("cpu"), (Double) a.get("cpu")));
        return list;
    }

    static final class LoaderStat {
        final String name;
        long loadedCount;
        final Set<ClassLoader> instances = Collections.newSetFromMap(new IdentityHashMap<>());
        boolean bootstrap;

        LoaderStat(String name) { this.name = name; }

        long numberOfInstance() { return bootstrap ? 1 : instances.size(); }
    }

    /** Loaded classes counted per class-loader class, most loaded first. */
    static List<LoaderStat> classLoaderStats(Instrumentation inst) {
        Map<String, LoaderStat> byName = new HashMap<>();
        for (Class<?> c : inst.getAllLoadedClasses()) {
            ClassLoader l = c.getClassLoader();
            String name = l == null ? "BootstrapClassLoader" : l.getClass().getName();
            LoaderStat s = byName.computeIfAbsent(name, LoaderStat::new);
            s.loadedCount++;
            if (l == null) s.bootstrap = true;
            else s.instances.add(l);
        }
        List<LoaderStat> list = new ArrayList<>(byName.values());
        list.sort((a, b) -> a.loadedCount != b.loadedCount ? Long.compare(b.loadedCount, a.loadedCount)
                : a.name.compareTo(b.name));
        return list;
    }
}
