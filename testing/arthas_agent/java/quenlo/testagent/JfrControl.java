package quenlo.testagent;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.text.ParseException;
import java.text.SimpleDateFormat;
import java.time.Duration;
import java.util.Date;
import java.util.List;
import java.util.Locale;

import jdk.jfr.Configuration;
import jdk.jfr.FlightRecorder;
import jdk.jfr.Recording;
import jdk.jfr.RecordingState;

/** The jfr command: start, stop and status of flight recordings through the jdk.jfr API. */
final class JfrControl {
    private JfrControl() {}

    static CommandArgs.Spec spec(boolean clientFields) {
        CommandArgs.Spec s = new CommandArgs.Spec()
                .opt("name", true, "-n")
                .opt("recording", true, "-r")
                .opt("settings", true, "-s")
                .opt("filename", true, "-f")
                .opt("duration", true)
                .opt("delay", true, "-d")
                .opt("maxage", true)
                .opt("maxsize", true)
                .opt("dumponexit", true)
                .opt("state", true);
        // The project's GC tool writes --file; the long form the agent documents is --filename.
        if (clientFields) s.aliases.put("--file", "filename");
        return s;
    }

    /** Runs one jfr sub-command and returns its console text. */
    static String run(String action, CommandArgs a) throws CommandException {
        switch (action) {
            case "start": return start(a);
            case "stop": return stop(a);
            case "status": return status(a);
            default: throw new CommandException(-10, "Unsupported jfr action '" + action + "', use start, stop or status");
        }
    }

    private static String start(CommandArgs a) throws CommandException {
        Configuration conf = settings(a.opt("settings"));
        Recording r = new Recording(conf);
        boolean started = false;
        try {
            if (a.has("name")) r.setName(a.opt("name"));
            if (a.has("duration")) r.setDuration(duration(a.opt("duration"), "duration"));
            if (a.has("maxage")) r.setMaxAge(duration(a.opt("maxage"), "maxage"));
            if (a.has("maxsize")) r.setMaxSize(size(a.opt("maxsize")));
            if (a.has("dumponexit")) r.setDumpOnExit(Boolean.parseBoolean(a.opt("dumponexit")));
            Path dest = destination(a.opt("filename"));
            r.setDestination(dest);
            if (a.has("delay")) r.scheduleStart(duration(a.opt("delay"), "delay"));
            else r.start();
            started = true;
            return "Started recording " + r.getId() + ". The result will be written to:\n" + dest + "\n";
        } catch (IOException | IllegalStateException | SecurityException e) {
            throw new CommandException(-1, "Could not start recording: " + e.getMessage());
        } finally {
            if (!started) r.close();
        }
    }

    private static String stop(CommandArgs a) throws CommandException {
        Recording r = find(a);
        try {
            Path dest = r.getDestination();
            if (a.has("filename")) {
                dest = destination(a.opt("filename"));
                r.setDestination(dest);
            }
            if (r.getState() == RecordingState.RUNNING || r.getState() == RecordingState.DELAYED) r.stop();
            if (dest == null) throw new CommandException(-1, "Recording " + r.getId() + " has no file, give -f");
            return "Stop recording " + r.getId() + ", The result will be written to:\n" + dest + "\n";
        } catch (IOException | IllegalStateException | SecurityException e) {
            throw new CommandException(-1, "Could not stop recording " + r.getId() + ": " + e.getMessage());
        } finally {
            r.close();
        }
    }

    private static String status(CommandArgs a) {
        StringBuilder sb = new StringBuilder();
        List<Recording> all = FlightRecorder.getFlightRecorder().getRecordings();
        if (all.isEmpty()) return "No available recordings.\n";
        for (Recording r : all) {
            sb.append("Recording: recording=").append(r.getId()).append(" name=").append(r.getName());
            if (r.getDuration() != null) sb.append(" duration=").append(r.getDuration().getSeconds()).append('s');
            if (r.getDestination() != null) sb.append(" filename=").append(r.getDestination());
            sb.append(" (").append(r.getState().name().toLowerCase(Locale.ROOT)).append(")\n");
        }
        return sb.toString();
    }

    /** The running recording of that name or id, else one that ended by its duration and is still open. */
    private static Recording find(CommandArgs a) throws CommandException {
        String name = a.opt("name");
        String id = a.opt("recording");
        if (name == null && id == null) throw new CommandException(-10, "jfr stop needs -n <name> or -r <recording id>");
        Recording stopped = null;
        for (Recording r : FlightRecorder.getFlightRecorder().getRecordings()) {
            boolean match = id != null ? String.valueOf(r.getId()).equals(id) : name.equals(r.getName());
            if (!match || r.getState() == RecordingState.CLOSED) continue;
            if (r.getState() == RecordingState.RUNNING || r.getState() == RecordingState.DELAYED) return r;
            if (r.getState() == RecordingState.STOPPED && stopped == null) stopped = r;
        }
        if (stopped != null) return stopped;
        throw new CommandException(-1, "No recording " + (id != null ? "with id " + id : "named " + name));
    }

    private static Configuration settings(String s) throws CommandException {
        String name = s == null ? "default" : s;
        try {
            if (name.indexOf('/') >= 0) return Configuration.create(Paths.get(name));
            if (name.endsWith(".jfc")) name = name.substring(0, name.length() - 4);
            return Configuration.getConfiguration(name);
        } catch (IOException | ParseException e) {
            throw new CommandException(-1, "Could not read settings '" + s + "': " + e.getMessage());
        }
    }

    private static Path destination(String file) throws IOException {
        Path p;
        if (file == null) {
            String stamp = new SimpleDateFormat("yyyyMMdd-HHmmss").format(new Date());
            p = Paths.get("arthas-output", stamp + ".jfr");
        } else {
            p = Paths.get(file);
        }
        p = p.toAbsolutePath();
        if (p.getParent() != null) Files.createDirectories(p.getParent());
        return p;
    }

    static Duration duration(String text, String what) throws CommandException {
        String t = text.trim().toLowerCase(Locale.ROOT);
        try {
            if (t.endsWith("ms")) return Duration.ofMillis(Long.parseLong(t.substring(0, t.length() - 2)));
            if (t.endsWith("s")) return Duration.ofSeconds(Long.parseLong(t.substring(0, t.length() - 1)));
            if (t.endsWith("m")) return Duration.ofMinutes(Long.parseLong(t.substring(0, t.length() - 1)));
            if (t.endsWith("h")) return Duration.ofHours(Long.parseLong(t.substring(0, t.length() - 1)));
            if (t.endsWith("d")) return Duration.ofDays(Long.parseLong(t.substring(0, t.length() - 1)));
            return Duration.ofSeconds(Long.parseLong(t));
        } catch (NumberFormatException e) {
            throw new CommandException(-10, "Invalid " + what + " '" + text + "', e.g. 60s, 2m, 1h");
        }
    }

    static long size(String text) throws CommandException {
        String t = text.trim().toLowerCase(Locale.ROOT);
        long mult = 1;
        if (t.endsWith("k")) mult = 1024;
        else if (t.endsWith("m")) mult = 1024 * 1024;
        else if (t.endsWith("g")) mult = 1024L * 1024 * 1024;
        if (mult != 1) t = t.substring(0, t.length() - 1);
        try {
            return Long.parseLong(t) * mult;
        } catch (NumberFormatException e) {
            throw new CommandException(-10, "Invalid maxsize '" + text + "'");
        }
    }
}
