package quenlo.testagent;

import java.io.InputStream;
import java.lang.instrument.Instrumentation;
import java.net.URI;
import java.net.URL;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileTime;
import java.util.Enumeration;
import java.util.concurrent.TimeUnit;
import java.util.jar.Manifest;

/**
 * Entry of the test stand-in agent (Agent-Class and Premain-Class). Binds the HTTP API and the
 * telnet console in a thread named arthas-binding-thread and returns once both are bound.
 */
public final class AgentMain {
    private static final String[] CLASSES = {
        "AgentConfig", "AgentLog", "AgentServer", "CommandArgs", "CommandArgs$Spec", "CommandException",
        "Commands", "Commands$Result", "ConsoleText", "HttpApi", "Json", "Json$Parser", "JvmFigures",
        "JvmFigures$LoaderStat", "NativeMalloc", "TelnetConsole", "TelnetConsole$LineReader"};

    private AgentMain() {}

    public static void agentmain(String args, Instrumentation inst) throws Exception {
        boot(inst);
    }

    public static void premain(String args, Instrumentation inst) {
        try {
            boot(inst);
        } catch (Exception e) {
            // A failed bind must not keep the application from starting.
            System.err.println("test stand-in agent: " + e);
        }
    }

    private static synchronized void boot(Instrumentation inst) throws Exception {
        // The tools delete the jar's directory after a run; a later load from another copy still finds
        // these classes in the first jar, so every class is loaded while that jar is surely there.
        for (String c : CLASSES) Class.forName("quenlo.testagent." + c);
        try {
            Class.forName("quenlo.testagent.JfrControl");
        } catch (LinkageError e) {
            // a JVM without jdk.jfr: the jfr command says so
        }
        Path dir = agentDirectory();
        AgentConfig config = AgentConfig.load(dir == null ? null : dir.resolve("arthas.properties"));
        NativeMalloc.load(dir);
        Exception[] failure = new Exception[1];
        Thread binder = new Thread(() -> {
            try {
                AgentServer.start(config, inst);
            } catch (Exception e) {
                failure[0] = e;
            }
        }, "arthas-binding-thread");
        binder.setDaemon(true);
        binder.start();
        binder.join(60_000);
        if (binder.isAlive()) throw new IllegalStateException("agent servers did not bind within 60 s");
        if (failure[0] != null) throw failure[0];
    }

    /**
     * Directory of the jar this load came from. Every load appends its jar to the system class path,
     * but a path that is already there is not added again, and the agent's classes always come from
     * the first jar. So among the class-path jars with this agent's manifest that still exist, the
     * one deployed last wins: the newest change time of the jar or its arthas.properties (a copy
     * keeps the modification time, not the change time).
     */
    static Path agentDirectory() {
        Path best = null;
        long bestTime = Long.MIN_VALUE;
        Enumeration<URL> e;
        try {
            e = ClassLoader.getSystemClassLoader().getResources("META-INF/MANIFEST.MF");
        } catch (Exception ex) {
            e = java.util.Collections.emptyEnumeration();
        }
        while (e.hasMoreElements()) {
            URL u = e.nextElement();
            String s = u.toString();
            if (!s.startsWith("jar:file:") || !s.contains("!/")) continue;
            try {
                Path jar = Paths.get(new URI(s.substring(4, s.indexOf("!/"))));
                if (!Files.isRegularFile(jar)) continue;
                try (InputStream in = u.openStream()) {
                    Manifest m = new Manifest(in);
                    if (!AgentMain.class.getName().equals(m.getMainAttributes().getValue("Agent-Class"))) continue;
                }
                long t = Math.max(changeTime(jar), changeTime(jar.resolveSibling("arthas.properties")));
                if (t >= bestTime) {
                    bestTime = t;
                    best = jar.getParent();
                }
            } catch (Exception ex) {
                // a jar that cannot be read is not the one just loaded
            }
        }
        if (best != null) return best;
        try {
            return Paths.get(AgentMain.class.getProtectionDomain().getCodeSource().getLocation().toURI()).getParent();
        } catch (Exception ex) {
            return null;
        }
    }

    private static long changeTime(Path p) {
        try {
            Object t = Files.getAttribute(p, "unix:ctime");
            return ((FileTime) t).to(TimeUnit.NANOSECONDS);
        } catch (Exception ex) {
            try {
                return Files.getLastModifiedTime(p).to(TimeUnit.NANOSECONDS);
            } catch (Exception ex2) {
                return Long.MIN_VALUE;
            }
        }
    }
}
