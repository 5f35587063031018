package quenlo.halvern;

import java.lang.instrument.Instrumentation;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * Entry of the agent, loaded through the attach mechanism with the argument "start,&lt;configuration&gt;"
 * or "stop". A failure is thrown back, so the attach reports a non-zero return code.
 */
public final class Agent {
    private static Recorder running;

    private Agent() {}

    public static void agentmain(String args, Instrumentation inst) throws Exception {
        String a = args == null ? "" : args.trim();
        synchronized (Agent.class) {
            if (a.startsWith("start,")) {
                start(Paths.get(a.substring(6)));
            } else if (a.equals("stop")) {
                stop();
            } else {
                throw new IllegalArgumentException("expected start,<configuration> or stop, got: " + a);
            }
        }
    }

    private static void start(Path configuration) throws Exception {
        if (running != null) throw new IllegalStateException("profiling is already running in this JVM");
        Config config = Config.read(configuration);
        Log.configure(Paths.get(config.string("log.log_file", "/tmp/halvern/vesk.log")), config.string("log.level", "INFO"));
        try {
            Recorder r = new Recorder(config);
            r.start();
            running = r;
            Log.info("profiling started: " + r.describe());
        } catch (RuntimeException e) {
            Log.error("profiling could not start", e);
            throw e;
        }
    }

    private static void stop() {
        if (running == null) throw new IllegalStateException("profiling is not running in this JVM");
        Recorder r = running;
        running = null;
        r.stop();
        Log.info("profiling stopped");
    }
}
