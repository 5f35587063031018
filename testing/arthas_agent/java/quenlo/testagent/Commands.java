package quenlo.testagent;

import com.sun.management.HotSpotDiagnosticMXBean;
import com.sun.management.VMOption;

import java.lang.instrument.Instrumentation;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/** Runs one command line and gives its data results, its console text and its status. */
final class Commands {
    static final String VERSION = "1.0.0-test-stand-in";

    /** Outcome of one command. Data results get their jobId from the transport. */
    static final class Result {
        final List<Map<String, Object>> results = new ArrayList<>();
        final StringBuilder console = new StringBuilder();
        int statusCode;
        String message;
        /** The command asks the servers to shut down once the reply is out. */
        boolean shutdown;
    }

    private final AgentConfig config;
    private final Instrumentation inst;

    Commands(AgentConfig config, Instrumentation inst) {
        this.config = config;
        this.inst = inst;
    }

    Result execute(String line) {
        Result r = new Result();
        try {
            List<String> words = CommandArgs.split(line);
            if (words.isEmpty()) throw new CommandException(-10, "The command is empty");
            String name = words.get(0);
            List<String> rest = words.subList(1, words.size());
            if (config.disabledCommands.contains(name)) {
                throw new CommandException(-1, "Command '" + name + "' is disabled by arthas.disabledCommands");
            }
            switch (name) {
                case "version": version(r, rest); break;
                case "stop": stop(r, rest); break;
                case "memory": memory(r, rest); break;
                case "classloader": classloader(r, rest); break;
                case "vmtool": vmtool(r, rest); break;
                case "dashboard": dashboard(r, rest); break;
                case "vmoption": vmoption(r, rest); break;
                case "jfr": jfr(r, rest); break;
                default: throw new CommandException(-1, name + ": command not found");
            }
        } catch (CommandException e) {
            r.results.clear();
            r.console.setLength(0);
            r.statusCode = e.statusCode;
            r.message = e.getMessage();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            r.results.clear();
            r.statusCode = -1;
            r.message = "interrupted";
        } catch (RuntimeException | LinkageError e) {
            AgentLog.error(AgentLog.COMMANDS, "command failed: " + line, e);
            r.results.clear();
            r.console.setLength(0);
            r.statusCode = -1;
            r.message = "Error during processing the command: " + e;
        }
        return r;
    }

    private static void noArgs(String name, List<String> rest) throws CommandException {
        CommandArgs a = CommandArgs.parse(name, rest, new CommandArgs.Spec());
        if (!a.positional.isEmpty()) throw new CommandException(-10, "Too many arguments for " + name);
    }

    private void version(Result r, List<String> rest) throws CommandException {
        noArgs("version", rest);
        r.results.add(Json.obj("type", "version", "version", VERSION));
        r.console.append(VERSION).append('\n');
    }

    private void stop(Result r, List<String> rest) throws CommandException {
        noArgs("stop", rest);
        // Nothing is ever enhanced by this agent, so the reset affects nothing.
        r.results.add(Json.obj("type", "reset", "affect",
                Json.obj("classCount", 0, "methodCount", 0, "cost", 0, "listenerId", 0)));
        String notice = "Test stand-in agent server is going to shutdown...";
        r.results.add(Json.obj("type", "message", "message", notice));
        r.console.append("Resetting all enhanced classes ...\n")
                 .append("Affect(class count: 0 , method count: 0) cost in 0 ms, listenerId: 0\n")
                 .append(notice).append('\n');
        r.shutdown = true;
    }

    private void memory(Result r, List<String> rest) throws CommandException {
        noArgs("memory", rest);
        Map<String, Object> info = JvmFigures.memoryInfo();
        r.results.add(Json.obj("type", "memory", "memoryInfo", info));
        ConsoleText.memoryTable(r.console, info, null);
    }

    private void classloader(Result r, List<String> rest) throws CommandException {
        noArgs("classloader", rest);
        long t0 = System.currentTimeMillis();
        List<JvmFigures.LoaderStat> stats = JvmFigures.classLoaderStats(inst);
        Map<String, Object> byName = new LinkedHashMap<>();
        for (JvmFigures.LoaderStat s : stats) {
            byName.put(s.name, Json.obj("loadedCount", s.loadedCount, "numberOfInstance", s.numberOfInstance()));
        }
        r.results.add(Json.obj("type", "classloader", "tree", false, "classLoaderStats", byName));
        ConsoleText.classLoaderTable(r.console, stats, config.clientFields);
        r.console.append("Affect(row-cnt:").append(stats.size()).append(") cost in ")
                 .append(System.currentTimeMillis() - t0).append(" ms.\n");
    }

    private void vmtool(Result r, List<String> rest) throws CommandException {
        CommandArgs a = CommandArgs.parse("vmtool", rest, new CommandArgs.Spec().opt("action", true, "-a"));
        String action = a.opt("action");
        if (action == null) throw new CommandException(-10, "The argument 'action' is required");
        switch (action) {
            case "mallocTrim": {
                if (!NativeMalloc.isLoaded()) {
                    throw new CommandException(-1, "vmtool native library unavailable: " + NativeMalloc.loadError());
                }
                int rc = NativeMalloc.mallocTrim();
                if (rc < 0) throw new CommandException(-1, "malloc_trim is not available in this C library");
                String msg = "mallocTrim result: " + (rc != 0);
                r.results.add(Json.obj("type", "message", "message", msg));
                r.console.append(msg).append('\n');
                break;
            }
            case "mallinfo": {
                long[] v = NativeMalloc.isLoaded() ? NativeMalloc.mallinfo() : null;
                StringBuilder out = new StringBuilder();
                if (v == null) {
                    out.append("not supported");
                } else {
                    out.append("mallinfo:\n");
                    for (int i = 0; i < v.length; i++) out.append(NativeMalloc.MALLINFO_FIELDS[i]).append(": ").append(v[i]).append('\n');
                }
                r.results.add(Json.obj("type", "vmtool", "output", out.toString()));
                r.console.append(out);
                if (v == null) r.console.append('\n');
                break;
            }
            case "mallocStats": {
                if (!NativeMalloc.isLoaded() || !NativeMalloc.mallocStats()) {
                    throw new CommandException(-1, "malloc_stats is not available: " + NativeMalloc.loadError());
                }
                break;
            }
            case "forceGc": {
                System.gc();
                break;
            }
            default:
                throw new CommandException(-10, "Unsupported vmtool action '" + action
                        + "' (this agent knows mallocTrim, mallinfo, mallocStats, forceGc)");
        }
    }

    private void dashboard(Result r, List<String> rest) throws CommandException, InterruptedException {
        CommandArgs a = CommandArgs.parse("dashboard", rest,
                new CommandArgs.Spec().opt("number", true, "-n").opt("interval", true, "-i"));
        long n = a.longOpt("number", 1);
        long interval = a.longOpt("interval", 5000);
        if (n < 1 || n > 100) throw new CommandException(-10, "dashboard -n must be between 1 and 100");
        if (interval < 100) throw new CommandException(-10, "dashboard -i must be at least 100 (ms)");
        for (long i = 0; i < n; i++) {
            if (i > 0) Thread.sleep(interval - 100);
            List<Map<String, Object>> threads = JvmFigures.threads(100);
            Map<String, Object> memory = JvmFigures.memoryInfo();
            List<Map<String, Object>> gcs = JvmFigures.gcInfos();
            Map<String, Object> runtime = JvmFigures.runtimeInfo();
            Map<String, Object> res = Json.obj("type", "dashboard", "threads", threads, "memoryInfo", memory,
                    "gcInfos", gcs, "runtimeInfo", runtime);
            if (config.clientFields) {
                Map<String, Object> gcInfo = new LinkedHashMap<>();
                for (Map<String, Object> g : gcs) {
                    gcInfo.put((String) g.get("name"), Json.obj("gcCount", g.get("collectionCount"),
                            "gcTime", g.get("collectionTime")));
                }
                res.put("gcInfo", gcInfo);
                res.put("threadInfoList", threads);
            }
            r.results.add(res);
            ConsoleText.dashboard(r.console, threads, memory, gcs, runtime, config.clientFields);
        }
    }

    private void vmoption(Result r, List<String> rest) throws CommandException {
        CommandArgs a = CommandArgs.parse("vmoption", rest, new CommandArgs.Spec());
        HotSpotDiagnosticMXBean hs = ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class);
        if (a.positional.size() > 2) throw new CommandException(-10, "vmoption takes at most a name and a value");
        if (a.positional.size() == 2) {
            String name = a.positional.get(0);
            String value = a.positional.get(1);
            String before = option(hs, name).getValue();
            try {
                hs.setVMOption(name, value);
            } catch (IllegalArgumentException | SecurityException e) {
                throw new CommandException(-1, "Cannot set vm option " + name + ": " + e.getMessage());
            }
            String after = option(hs, name).getValue();
            r.results.add(Json.obj("type", "vmoption", "changeResult",
                    Json.obj("name", name, "beforeValue", before, "afterValue", after)));
            r.console.append("Successfully updated the vm option.\n").append(' ').append(name).append(' ')
                     .append(before).append(" => ").append(after).append('\n');
            return;
        }
        List<VMOption> options = new ArrayList<>();
        if (a.positional.size() == 1) options.add(option(hs, a.positional.get(0)));
        else options.addAll(hs.getDiagnosticOptions());
        List<Map<String, Object>> list = new ArrayList<>();
        for (VMOption o : options) {
            list.add(Json.obj("name", o.getName(), "value", o.getValue(), "origin", o.getOrigin().name(),
                    "writeable", o.isWriteable()));
        }
        Map<String, Object> res = Json.obj("type", "vmoption", "vmOptions", list);
        if (config.clientFields) res.put("vmOption", list);
        r.results.add(res);
        ConsoleText.vmOptionTable(r.console, list);
    }

    private static VMOption option(HotSpotDiagnosticMXBean hs, String name) throws CommandException {
        try {
            return hs.getVMOption(name);
        } catch (IllegalArgumentException e) {
            throw new CommandException(-1, "Unknown vm option: " + name);
        }
    }

    private void jfr(Result r, List<String> rest) throws CommandException {
        if (rest.isEmpty()) throw new CommandException(-10, "The argument 'cmd' is required (start, stop or status)");
        String action = rest.get(0);
        String text;
        try {
            CommandArgs a = CommandArgs.parse("jfr", rest.subList(1, rest.size()), JfrControl.spec(config.clientFields));
            if (!a.positional.isEmpty()) throw new CommandException(-10, "Unexpected argument '" + a.positional.get(0) + "'");
            text = JfrControl.run(action, a);
        } catch (NoClassDefFoundError e) {
            throw new CommandException(-1, "JFR is not available in this JVM");
        }
        Map<String, Object> res = Json.obj("type", "jfr", "jfrOutput", text);
        if (config.clientFields) res.put("output", text);
        r.results.add(res);
        r.console.append(text);
    }
}
