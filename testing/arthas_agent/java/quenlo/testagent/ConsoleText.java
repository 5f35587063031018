package quenlo.testagent;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/** Console layouts of the commands (lines end in "\n"; the console turns them into CR LF). */
final class ConsoleText {
    private ConsoleText() {}

    /** 32M, 491K, 0K; -1 where the JVM gives no value; buffer pools print "-" for their maximum. */
    static String size(long bytes) {
        if (bytes < 0) return "-1";
        if (bytes < 1024L * 1024) return (bytes / 1024) + "K";
        return (bytes / (1024L * 1024)) + "M";
    }

    static String usage(long used, long total, long max) {
        double base = max > 0 ? max : total;
        double pct = base > 0 ? used * 100.0 / base : 0.0;
        return String.format(Locale.ROOT, "%.2f%%", pct);
    }

    @SuppressWarnings("unchecked")
    private static List<String[]> memoryRows(Map<String, Object> info) {
        List<String[]> rows = new ArrayList<>();
        for (Map.Entry<String, Object> section : info.entrySet()) {
            boolean buffer = section.getKey().equals("buffer_pool");
            for (Object o : (List<Object>) section.getValue()) {
                Map<String, Object> e = (Map<String, Object>) o;
                long used = (Long) e.get("used");
                long total = (Long) e.get("total");
                long max = ((Number) e.get("max")).longValue();
                rows.add(new String[] {(String) e.get("name"), size(used), size(total),
                        buffer ? "-" : size(max), usage(used, total, buffer ? -1 : max)});
            }
        }
        return rows;
    }

    /** The memory table; with gcItems, the dashboard's GC column sits at the right end of the rows. */
    static void memoryTable(StringBuilder sb, Map<String, Object> info, List<String[]> gcItems) {
        List<String[]> rows = memoryRows(info);
        int w = 32;
        for (String[] r : rows) w = Math.max(w, r[0].length() + 1);
        String fmt = "%-" + w + "s %-9s %-10s %-10s %-9s";
        String head = String.format(Locale.ROOT, fmt, "Memory", "used", "total", "max", "usage");
        if (gcItems == null) {
            sb.append(head.trim()).append('\n');
            for (String[] r : rows) sb.append(String.format(Locale.ROOT, fmt, (Object[]) r).trim()).append('\n');
            return;
        }
        sb.append(head).append("GC\n");
        int lines = Math.max(rows.size(), gcItems.size());
        for (int i = 0; i < lines; i++) {
            String left = i < rows.size() ? String.format(Locale.ROOT, fmt, (Object[]) rows.get(i))
                    : String.format(Locale.ROOT, fmt, "", "", "", "", "");
            String right = i < gcItems.size() ? String.format(Locale.ROOT, "%-40s %s", gcItems.get(i)[0], gcItems.get(i)[1]) : "";
            sb.append((left + right).replaceAll("\\s+$", "")).append('\n');
        }
    }

    static void classLoaderTable(StringBuilder sb, List<JvmFigures.LoaderStat> stats, boolean clientFields) {
        int w = "name".length();
        for (JvmFigures.LoaderStat s : stats) w = Math.max(w, s.name.length());
        String fmt = " %-" + w + "s %-18s %s\n";
        if (clientFields) {
            // The project's console parser drops two lines before the rows and reads the instance count last.
            sb.append(String.format(Locale.ROOT, fmt, "name", "loadedCountTotal", "numberOfInstances"));
            sb.append(' ').append(repeat('-', w + 38)).append('\n');
            for (JvmFigures.LoaderStat s : stats) {
                sb.append(String.format(Locale.ROOT, fmt, s.name, s.loadedCount, s.numberOfInstance()));
            }
            return;
        }
        sb.append(String.format(Locale.ROOT, fmt, "name", "numberOfInstances", "loadedCountTotal"));
        for (JvmFigures.LoaderStat s : stats) {
            sb.append(String.format(Locale.ROOT, fmt, s.name, s.numberOfInstance(), s.loadedCount));
        }
    }

    static String cpuTime(long ms) {
        return String.format(Locale.ROOT, "%d:%.3f", ms / 60000, (ms % 60000) / 1000.0);
    }

    static void dashboard(StringBuilder sb, List<Map<String, Object>> threads, Map<String, Object> memory,
                          List<Map<String, Object>> gcs, Map<String, Object> runtime, boolean clientFields) {
        String tf = "%-5s%-30s%-11s%-10s%-10s%-7s%-11s%-9s%-11s%s\n";
        sb.append(String.format(Locale.ROOT, tf, "ID", "NAME", "GROUP", "PRIORITY", "STATE", "%CPU",
                "DELTA_TIME", "TIME", "INTERRUPTE", "DAEMON"));
        for (Map<String, Object> t : threads) {
            String state = (String) t.get("state");
            sb.append(String.format(Locale.ROOT, tf, t.get("id"), clip((String) t.get("name"), 29),
                    clip((String) t.get("group"), 10), t.get("priority"), clip(state, 9), t.get("cpu"),
                    String.format(Locale.ROOT, "%.3f", ((Long) t.get("deltaTime")) / 1000.0),
                    cpuTime((Long) t.get("time")), t.get("interrupted"), t.get("daemon")));
        }
        List<String[]> gcItems = new ArrayList<>();
        for (Map<String, Object> g : gcs) {
            gcItems.add(new String[] {"gc." + g.get("name") + ".count", String.valueOf(g.get("collectionCount"))});
            gcItems.add(new String[] {"gc." + g.get("name") + ".time(ms)", String.valueOf(g.get("collectionTime"))});
        }
        if (clientFields) {
            // One "<collector> <metric> <value>" line per figure, as the project's console parser reads them.
            memoryTable(sb, memory, null);
            sb.append("GC\n");
            for (Map<String, Object> g : gcs) {
                sb.append(g.get("name")).append(" gc.count ").append(g.get("collectionCount")).append('\n');
                sb.append(g.get("name")).append(" gc.time(ms) ").append(g.get("collectionTime")).append('\n');
            }
        } else {
            memoryTable(sb, memory, gcItems);
        }
        String rf = "%-63s%s\n";
        sb.append("Runtime\n");
        sb.append(String.format(Locale.ROOT, rf, "os.name", runtime.get("osName")));
        sb.append(String.format(Locale.ROOT, rf, "os.version", runtime.get("osVersion")));
        sb.append(String.format(Locale.ROOT, rf, "java.version", runtime.get("javaVersion")));
        sb.append(String.format(Locale.ROOT, rf, "java.home", runtime.get("javaHome")));
        sb.append(String.format(Locale.ROOT, rf, "systemload.average",
                String.format(Locale.ROOT, "%.2f", (Double) runtime.get("systemLoadAverage"))));
        sb.append(String.format(Locale.ROOT, rf, "processors", runtime.get("processors")));
        sb.append(String.format(Locale.ROOT, rf, "uptime", runtime.get("uptime") + "s"));
    }

    /** KEY VALUE ORIGIN WRITEABLE under a dashed line; long keys and values wrap inside their column. */
    static void vmOptionTable(StringBuilder sb, List<Map<String, Object>> options) {
        final int kw = 22, vw = 23, ow = 22;
        String fmt = " %-" + kw + "s %-" + vw + "s %-" + ow + "s %s";
        sb.append(String.format(Locale.ROOT, fmt, "KEY", "VALUE", "ORIGIN", "WRITEABLE")).append('\n');
        sb.append(repeat('-', 93)).append('\n');
        for (Map<String, Object> o : options) {
            List<String> k = wrap((String) o.get("name"), kw - 1);
            List<String> v = wrap((String) o.get("value"), vw - 1);
            int lines = Math.max(k.size(), v.size());
            for (int i = 0; i < lines; i++) {
                String line = String.format(Locale.ROOT, fmt, i < k.size() ? k.get(i) : "", i < v.size() ? v.get(i) : "",
                        i == 0 ? o.get("origin") : "", i == 0 ? o.get("writeable") : "");
                sb.append(line.replaceAll("\\s+$", "")).append('\n');
            }
        }
    }

    private static List<String> wrap(String s, int width) {
        List<String> parts = new ArrayList<>();
        if (s == null || s.isEmpty()) {
            parts.add("");
            return parts;
        }
        for (int i = 0; i < s.length(); i += width) parts.add(s.substring(i, Math.min(s.length(), i + width)));
        return parts;
    }

    private static String clip(String s, int n) {
        if (s == null) return "-";
        return s.length() <= n ? s : s.substring(0, n);
    }

    static String repeat(char c, int n) {
        StringBuilder sb = new StringBuilder(n);
        for (int i = 0; i < n; i++) sb.append(c);
        return sb.toString();
    }
}
