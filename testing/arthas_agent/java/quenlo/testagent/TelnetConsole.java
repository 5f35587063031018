package quenlo.testagent;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.text.SimpleDateFormat;
import java.util.Collections;
import java.util.Date;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/** The line console: telnet negotiation, banner, prompt, echo, command output in CR LF lines. */
final class TelnetConsole {
    private static final int MAX_SESSIONS = 32;
    private static final int MAX_LINE = 64 * 1024;
    private static final int IDLE_TIMEOUT_MS = 30 * 60 * 1000;
    private static final int IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250, SE = 240;
    private static final int OPT_ECHO = 1, OPT_SGA = 3;

    private final AgentServer server;
    private final Set<Socket> sessions = Collections.synchronizedSet(new HashSet<>());
    private ServerSocket listener;
    private volatile boolean closed;

    TelnetConsole(AgentServer server) { this.server = server; }

    int bind(InetSocketAddress address) throws IOException {
        ServerSocket s = new ServerSocket();
        try {
            s.setReuseAddress(true);
            s.bind(address, 50);
        } catch (IOException e) {
            s.close();
            throw e;
        }
        listener = s;
        return s.getLocalPort();
    }

    void start() {
        Thread t = new Thread(this::acceptLoop, "arthas-telnet-acceptor");
        t.setDaemon(true);
        t.start();
    }

    void close() {
        closed = true;
        try {
            if (listener != null) listener.close();
        } catch (IOException e) {
            // already gone
        }
        Socket[] open;
        synchronized (sessions) {
            open = sessions.toArray(new Socket[0]);
        }
        for (Socket s : open) closeQuietly(s);
    }

    private void acceptLoop() {
        int n = 0;
        while (!closed) {
            Socket s;
            try {
                s = listener.accept();
            } catch (IOException e) {
                if (!closed) AgentLog.error(AgentLog.SERVER, "telnet accept failed", e);
                return;
            }
            if (sessions.size() >= MAX_SESSIONS) {
                closeQuietly(s);
                continue;
            }
            sessions.add(s);
            Thread t = new Thread(() -> session(s), "arthas-telnet-session-" + (++n));
            t.setDaemon(true);
            t.start();
        }
    }

    private static void closeQuietly(Socket s) {
        try {
            s.close();
        } catch (IOException e) {
            // nothing to do
        }
    }

    private String prompt() {
        return "[arthas@" + server.config.promptPid + "]$ ";
    }

    private void session(Socket s) {
        boolean shutdown = false;
        try {
            s.setSoTimeout(IDLE_TIMEOUT_MS);
            s.setTcpNoDelay(true);
            InputStream in = s.getInputStream();
            OutputStream out = s.getOutputStream();
            out.write(new byte[] {(byte) IAC, (byte) WILL, OPT_ECHO, (byte) IAC, (byte) WILL, OPT_SGA});
            write(out, banner() + prompt());
            AgentConfig c = server.config;
            boolean authed = !c.authRequired()
                    || (c.localConnectionNonAuth && s.getInetAddress().isLoopbackAddress());
            LineReader reader = new LineReader(in, out);
            while (!closed) {
                String line = reader.readLine();
                if (line == null) break;
                String cmd = line.trim();
                if (cmd.isEmpty()) {
                    write(out, prompt());
                    continue;
                }
                if (cmd.equals("quit") || cmd.equals("exit")) break;
                if (cmd.equals("auth") || cmd.startsWith("auth ")) {
                    authed = auth(cmd);
                    write(out, (authed ? "Authentication result: true" : "Authentication result: false") + "\r\n" + prompt());
                    continue;
                }
                if (!authed) {
                    write(out, "Error! command not permitted, try to use 'auth' command to authenticates.\r\n" + prompt());
                    continue;
                }
                Commands.Result r = server.commands.execute(cmd);
                StringBuilder text = new StringBuilder(r.console);
                if (r.statusCode != 0 && r.message != null) text.append(r.message).append('\n');
                write(out, crlf(text.toString()));
                if (r.shutdown) {
                    shutdown = true;
                    break;
                }
                write(out, prompt());
            }
        } catch (SocketTimeoutException e) {
            // idle session
        } catch (SocketException e) {
            // peer went away or the console closed
        } catch (IOException e) {
            if (!closed) AgentLog.error(AgentLog.SERVER, "telnet session failed", e);
        } finally {
            sessions.remove(s);
            closeQuietly(s);
            if (shutdown) server.shutdownLater();
        }
    }

    private boolean auth(String cmd) {
        AgentConfig c = server.config;
        if (!c.authRequired()) return true;
        try {
            List<String> w = CommandArgs.split(cmd);
            CommandArgs a = CommandArgs.parse("auth", w.subList(1, w.size()), new CommandArgs.Spec().opt("username", true, "-n"));
            if (a.positional.size() != 1) return false;
            String user = a.has("username") ? a.opt("username") : c.username;
            return java.security.MessageDigest.isEqual(user.getBytes(StandardCharsets.UTF_8), c.username.getBytes(StandardCharsets.UTF_8))
                    && java.security.MessageDigest.isEqual(a.positional.get(0).getBytes(StandardCharsets.UTF_8),
                            c.password.getBytes(StandardCharsets.UTF_8));
        } catch (CommandException e) {
            return false;
        }
    }

    private String banner() {
        String mainClass = System.getProperty("sun.java.command", "");
        int sp = mainClass.indexOf(' ');
        if (sp > 0) mainClass = mainClass.substring(0, sp);
        return "Test stand-in of the Arthas agent (not Arthas itself)\r\n"
                + "\r\n"
                + "wiki       -\r\n"
                + "tutorials  -\r\n"
                + "version    " + Commands.VERSION + "\r\n"
                + "main_class " + mainClass + "\r\n"
                + "pid        " + ProcessHandle.current().pid() + "\r\n"
                + "time       " + new SimpleDateFormat("yyyy-MM-dd HH:mm:ss.SSS").format(new Date()) + "\r\n"
                + "\r\n";
    }

    static String crlf(String text) {
        return text.replace("\r\n", "\n").replace("\n", "\r\n");
    }

    private static void write(OutputStream out, String text) throws IOException {
        out.write(text.getBytes(StandardCharsets.UTF_8));
        out.flush();
    }

    /** Reads command lines byte by byte: strips telnet commands, echoes what is typed, handles erase. */
    private static final class LineReader {
        private final InputStream in;
        private final OutputStream out;
        private int pushback = -1;

        LineReader(InputStream in, OutputStream out) {
            this.in = in;
            this.out = out;
        }

        private int next() throws IOException {
            if (pushback >= 0) {
                int b = pushback;
                pushback = -1;
                return b;
            }
            return in.read();
        }

        String readLine() throws IOException {
            ByteArrayOutputStream line = new ByteArrayOutputStream();
            while (true) {
                int b = next();
                if (b < 0) return line.size() > 0 ? line.toString(StandardCharsets.UTF_8) : null;
                if (b == IAC) {
                    skipCommand();
                    continue;
                }
                if (b == '\r' || b == '\n') {
                    if (b == '\r') {
                        int f = in.available() > 0 ? next() : -1;
                        if (f >= 0 && f != '\n' && f != 0) pushback = f;
                    }
                    out.write("\r\n".getBytes(StandardCharsets.US_ASCII));
                    out.flush();
                    return line.toString(StandardCharsets.UTF_8);
                }
                if (b == 4 && line.size() == 0) return null;  // Ctrl-D on an empty line
                if (b == 3) {  // Ctrl-C drops the line
                    out.write("^C\r\n".getBytes(StandardCharsets.US_ASCII));
                    return "";
                }
                if (b == 8 || b == 127) {
                    if (line.size() > 0) {
                        byte[] kept = line.toByteArray();
                        int cut = kept.length - 1;
                        while (cut > 0 && (kept[cut] & 0xC0) == 0x80) cut--;  // a whole UTF-8 character
                        line.reset();
                        line.write(kept, 0, cut);
                        out.write(new byte[] {8, ' ', 8});
                        out.flush();
                    }
                    continue;
                }
                if (b < 0x20) continue;
                if (line.size() >= MAX_LINE) throw new IOException("command line too long");
                line.write(b);
                out.write(b);
                if (in.available() == 0) out.flush();
            }
        }

        private void skipCommand() throws IOException {
            int cmd = next();
            if (cmd == WILL || cmd == WONT || cmd == DO || cmd == DONT) {
                next();
            } else if (cmd == SB) {
                int prev = -1;
                while (true) {
                    int b = next();
                    if (b < 0 || (prev == IAC && b == SE)) return;
                    prev = b;
                }
            }
            // IAC IAC would be a data byte 255, which is never valid UTF-8 in a command line
        }
    }
}
