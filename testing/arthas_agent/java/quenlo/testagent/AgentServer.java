package quenlo.testagent;

import com.sun.net.httpserver.HttpServer;

import java.io.IOException;
import java.lang.instrument.Instrumentation;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/** The agent's two servers, started once per JVM until a stop command ends them. */
final class AgentServer {
    private static AgentServer current;
    private static Thread pendingShutdown;

    final AgentConfig config;
    final Commands commands;
    final AtomicInteger jobIds = new AtomicInteger();
    private final ExecutorService workers;
    private HttpServer http;
    private TelnetConsole telnet;
    private int telnetPort = -1;
    private int httpPort = -1;
    private boolean stopping;

    private AgentServer(AgentConfig config, Instrumentation inst) {
        this.config = config;
        this.commands = new Commands(config, inst);
        this.workers = Executors.newCachedThreadPool(daemonThreads("arthas-command-execute"));
    }

    static ThreadFactory daemonThreads(String prefix) {
        AtomicInteger n = new AtomicInteger();
        return r -> {
            Thread t = new Thread(r, prefix + "-" + n.incrementAndGet());
            t.setDaemon(true);
            return t;
        };
    }

    ExecutorService workers() { return workers; }

    /**
     * Binds both servers (on the calling thread, which the bootstrap names arthas-binding-thread).
     * A JVM whose agent is already running keeps it; a stop still in progress is waited for.
     */
    static void start(AgentConfig config, Instrumentation inst) throws Exception {
        Thread pending;
        synchronized (AgentServer.class) {
            pending = pendingShutdown;
        }
        if (pending != null) pending.join(10_000);
        synchronized (AgentServer.class) {
            if (current != null) {
                AgentLog.info(AgentLog.BOOTSTRAP, "agent server already bound, telnet port: " + current.telnetPort
                        + ", http port: " + current.httpPort + ", keeping it");
                return;
            }
            AgentServer s = new AgentServer(config, inst);
            try {
                s.bind();
            } catch (Exception e) {
                s.close();
                throw e;
            }
            current = s;
        }
    }

    private void bind() throws IOException {
        if (config.ipWarning != null) AgentLog.warn(AgentLog.BOOTSTRAP, config.ipWarning);
        if (config.passwordGenerated) {
            AgentLog.info(AgentLog.BOOTSTRAP, "Using generated security password: " + config.password);
        }
        InetAddress host = InetAddress.getByName(config.ip);
        if (config.telnetPort == -1) {
            AgentLog.info(AgentLog.BOOTSTRAP, "telnet port is -1, skip bind telnet server.");
        } else {
            telnet = new TelnetConsole(this);
            if (config.telnetPort != 0) logBind("telnet", config.telnetPort);
            try {
                telnetPort = telnet.bind(new InetSocketAddress(host, config.telnetPort));
            } catch (IOException e) {
                AgentLog.error(AgentLog.BOOTSTRAP, "telnet server bind failed", e);
                throw e;
            }
            if (config.telnetPort == 0) {
                AgentLog.info(AgentLog.BOOTSTRAP, "generate random telnet port: " + telnetPort);
                logBind("telnet", telnetPort);
            }
        }
        if (config.httpPort == -1) {
            AgentLog.info(AgentLog.BOOTSTRAP, "http port is -1, skip bind http server.");
        } else {
            if (config.httpPort != 0) logBind("http", config.httpPort);
            try {
                http = HttpServer.create(new InetSocketAddress(host, config.httpPort), 50);
            } catch (IOException e) {
                AgentLog.error(AgentLog.BOOTSTRAP, "http server bind failed", e);
                throw e;
            }
            httpPort = http.getAddress().getPort();
            if (config.httpPort == 0) {
                AgentLog.info(AgentLog.BOOTSTRAP, "generate random http port: " + httpPort);
                logBind("http", httpPort);
            }
            http.createContext("/", new HttpApi(this));
            http.setExecutor(Executors.newFixedThreadPool(4, daemonThreads("arthas-http")));
            // The dispatcher thread takes the daemon flag of the thread that starts it.
            http.start();
        }
        if (telnet != null) telnet.start();
        AgentLog.info(AgentLog.BOOTSTRAP, "test stand-in agent " + Commands.VERSION + " listening, telnet port: "
                + telnetPort + ", http port: " + httpPort + ", pid: " + ProcessHandle.current().pid());
    }

    private void logBind(String what, int port) {
        AgentLog.info(AgentLog.BOOTSTRAP, "try to bind " + what + " server, host: " + config.ip + ", port: " + port + ".");
    }

    /** Ends both servers from a separate thread, so the reply of the stop command gets out first. */
    void shutdownLater() {
        synchronized (AgentServer.class) {
            if (stopping) return;
            stopping = true;
            Thread t = new Thread(() -> {
                close();
                synchronized (AgentServer.class) {
                    if (current == this) current = null;
                    if (pendingShutdown == Thread.currentThread()) pendingShutdown = null;
                }
                AgentLog.info(AgentLog.SERVER, "agent server stopped");
            }, "arthas-shutdown");
            t.setDaemon(true);
            pendingShutdown = t;
            t.start();
        }
    }

    private void close() {
        if (telnet != null) telnet.close();
        if (http != null) {
            http.stop(0);
            java.util.concurrent.Executor ex = http.getExecutor();
            if (ex instanceof ExecutorService) ((ExecutorService) ex).shutdownNow();
        }
        workers.shutdownNow();
        try {
            workers.awaitTermination(2, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
