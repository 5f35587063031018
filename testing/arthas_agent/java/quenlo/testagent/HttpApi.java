package quenlo.testagent;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpHandler;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.Map;
import java.util.UUID;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Future;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/** POST /api: one JSON request, one JSON reply in the agent's envelope. */
final class HttpApi implements HttpHandler {
    private static final int MAX_BODY = 1 << 20;
    private static final long DEFAULT_EXEC_TIMEOUT_MS = 30_000;

    private final AgentServer server;

    HttpApi(AgentServer server) { this.server = server; }

    @Override
    public void handle(HttpExchange ex) throws IOException {
        boolean shutdown = false;
        try {
            String path = ex.getRequestURI().getPath();
            if (!"/api".equals(path) && !"/api/".equals(path)) {
                send(ex, 404, "text/plain", "Not Found\n");
                return;
            }
            if (!"POST".equalsIgnoreCase(ex.getRequestMethod())) {
                ex.getResponseHeaders().set("Allow", "POST");
                send(ex, 405, "text/plain", "Method Not Allowed\n");
                return;
            }
            if (!authorized(ex)) {
                ex.getResponseHeaders().set("WWW-Authenticate", "Basic realm=\"arthas\"");
                send(ex, 401, "text/plain", "Unauthorized\n");
                return;
            }
            byte[] body = readBody(ex.getRequestBody());
            if (body == null) {
                send(ex, 413, "text/plain", "Request body too large\n");
                return;
            }
            Map<String, Object> reply = Json.obj();
            shutdown = answer(new String(body, StandardCharsets.UTF_8), reply);
            send(ex, 200, "application/json;charset=UTF-8", Json.write(reply));
        } finally {
            ex.close();
            if (shutdown) server.shutdownLater();
        }
    }

    /** Fills the reply; true when the command asked the servers to shut down. */
    @SuppressWarnings("unchecked")
    private boolean answer(String text, Map<String, Object> reply) {
        String sessionId = UUID.randomUUID().toString();
        Map<String, Object> req;
        try {
            Object parsed = Json.parse(text);
            if (!(parsed instanceof Map)) throw new IllegalArgumentException("the body is not a JSON object");
            req = (Map<String, Object>) parsed;
        } catch (IllegalArgumentException e) {
            failed(reply, sessionId, "Invalid request: " + e.getMessage());
            return false;
        }
        Object action = req.get("action");
        if (!"exec".equals(action)) {
            failed(reply, sessionId, action == null ? "The field 'action' is required"
                    : "Unsupported action '" + action + "' (this agent knows exec)");
            return false;
        }
        Object command = req.get("command");
        if (!(command instanceof String) || ((String) command).trim().isEmpty()) {
            failed(reply, sessionId, "The field 'command' is required");
            return false;
        }
        long timeout = DEFAULT_EXEC_TIMEOUT_MS;
        if (req.get("execTimeout") instanceof Number) timeout = Math.max(1, ((Number) req.get("execTimeout")).longValue());

        String line = ((String) command).trim();
        int jobId = server.jobIds.incrementAndGet();
        boolean expired = false;
        Commands.Result r;
        Future<Commands.Result> f;
        try {
            f = server.workers().submit(() -> server.commands.execute(line));
        } catch (RejectedExecutionException e) {
            failed(reply, sessionId, "The agent is shutting down");
            return false;
        }
        try {
            r = f.get(timeout, TimeUnit.MILLISECONDS);
        } catch (TimeoutException e) {
            f.cancel(true);
            expired = true;
            r = new Commands.Result();
            r.statusCode = -1;
            r.message = "The job was cut short by execTimeout " + timeout + " ms";
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            failed(reply, sessionId, "interrupted");
            return false;
        } catch (ExecutionException e) {
            failed(reply, sessionId, "Error during processing the command: " + e.getCause());
            return false;
        }
        List<Object> results = new ArrayList<>();
        for (Map<String, Object> m : r.results) {
            m.put("jobId", jobId);
            results.add(m);
        }
        Map<String, Object> status = Json.obj("type", "status", "statusCode", r.statusCode);
        if (r.message != null) status.put("message", r.message);
        status.put("jobId", jobId);
        results.add(status);
        reply.put("state", "SUCCEEDED");
        reply.put("sessionId", sessionId);
        reply.put("body", Json.obj("command", line, "jobId", jobId, "jobStatus", "TERMINATED",
                "timeExpired", expired, "results", results));
        return r.shutdown;
    }

    private static void failed(Map<String, Object> reply, String sessionId, String message) {
        reply.put("state", "FAILED");
        reply.put("sessionId", sessionId);
        reply.put("message", message);
    }

    private boolean authorized(HttpExchange ex) {
        AgentConfig c = server.config;
        if (!c.authRequired()) return true;
        if (c.localConnectionNonAuth && ex.getRemoteAddress().getAddress().isLoopbackAddress()) return true;
        String header = ex.getRequestHeaders().getFirst("Authorization");
        if (header != null && header.regionMatches(true, 0, "Basic ", 0, 6)) {
            try {
                String pair = new String(Base64.getDecoder().decode(header.substring(6).trim()), StandardCharsets.UTF_8);
                int colon = pair.indexOf(':');
                if (colon >= 0 && same(pair.substring(0, colon), c.username) && same(pair.substring(colon + 1), c.password)) {
                    return true;
                }
            } catch (IllegalArgumentException e) {
                return false;
            }
        }
        String query = ex.getRequestURI().getRawQuery();
        if (query != null) {
            for (String kv : query.split("&")) {
                if (kv.startsWith("password=")) {
                    String p = URLDecoder.decode(kv.substring("password=".length()), StandardCharsets.UTF_8);
                    if (same(p, c.password)) return true;
                }
            }
        }
        return false;
    }

    private static boolean same(String a, String b) {
        return MessageDigest.isEqual(a.getBytes(StandardCharsets.UTF_8), b.getBytes(StandardCharsets.UTF_8));
    }

    private static byte[] readBody(InputStream in) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] buf = new byte[8192];
        int n;
        while ((n = in.read(buf)) > 0) {
            out.write(buf, 0, n);
            if (out.size() > MAX_BODY) return null;
        }
        return out.toByteArray();
    }

    private static void send(HttpExchange ex, int code, String type, String text) throws IOException {
        byte[] data = text.getBytes(StandardCharsets.UTF_8);
        ex.getResponseHeaders().set("Content-Type", type);
        ex.sendResponseHeaders(code, data.length);
        try (OutputStream os = ex.getResponseBody()) {
            os.write(data);
        }
    }
}
