package quenlo.testagent;

import java.io.IOException;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.Properties;
import java.util.Set;

/**
 * Settings from arthas.properties beside the jar, overridden by JVM system properties of the same
 * names unless the file sets arthas.config.overrideAll=true.
 */
final class AgentConfig {
    static final int DEFAULT_TELNET_PORT = 3658;
    static final int DEFAULT_HTTP_PORT = 8563;
    static final String DEFAULT_USERNAME = "arthas";

    int telnetPort = DEFAULT_TELNET_PORT;
    int httpPort = DEFAULT_HTTP_PORT;
    String ip = "127.0.0.1";
    String username;
    String password;
    boolean passwordGenerated;
    boolean localConnectionNonAuth;
    Set<String> disabledCommands = Collections.emptySet();
    /** Also emit the field names the project's clients read (gcInfo, threadInfoList, vmOption, output). */
    boolean clientFields;
    /** Pid shown in the console prompt; the JVM's own pid unless set. */
    long promptPid;
    Path propertiesFile;
    String ipWarning;

    static AgentConfig load(Path propertiesFile) {
        Properties file = new Properties();
        if (propertiesFile != null && Files.isRegularFile(propertiesFile)) {
            try {
                file = parse(new String(Files.readAllBytes(propertiesFile), StandardCharsets.UTF_8));
            } catch (IOException e) {
                // an unreadable file counts as absent; the defaults serve
            }
        }
        Properties merged = new Properties();
        merged.putAll(file);
        boolean overrideAll = Boolean.parseBoolean(file.getProperty("arthas.config.overrideAll", "false").trim());
        if (!overrideAll) {
            for (String name : System.getProperties().stringPropertyNames()) {
                if (name.startsWith("arthas.")) merged.setProperty(name, System.getProperty(name));
            }
        }
        AgentConfig c = new AgentConfig();
        c.propertiesFile = propertiesFile;
        c.telnetPort = port(merged, "arthas.telnetPort", DEFAULT_TELNET_PORT);
        c.httpPort = port(merged, "arthas.httpPort", DEFAULT_HTTP_PORT);
        String ip = text(merged, "arthas.ip");
        if (ip != null) {
            // The console runs commands without a sandbox: it stays on the loopback interface.
            try {
                if (InetAddress.getByName(ip).isLoopbackAddress()) c.ip = ip;
                else c.ipWarning = "arthas.ip " + ip + " is not a loopback address, using 127.0.0.1";
            } catch (IOException e) {
                c.ipWarning = "arthas.ip " + ip + " cannot be resolved, using 127.0.0.1";
            }
        }
        c.username = text(merged, "arthas.username");
        c.password = text(merged, "arthas.password");
        if (c.password != null && c.username == null) c.username = DEFAULT_USERNAME;
        if (c.username != null && c.password == null) {
            c.password = java.util.UUID.randomUUID().toString().replace("-", "").substring(0, 16);
            c.passwordGenerated = true;
        }
        c.localConnectionNonAuth = Boolean.parseBoolean(
                merged.getProperty("arthas.localConnectionNonAuth", "false").trim());
        String disabled = text(merged, "arthas.disabledCommands");
        if (disabled != null) {
            Set<String> s = new LinkedHashSet<>();
            for (String x : Arrays.asList(disabled.split(","))) if (!x.trim().isEmpty()) s.add(x.trim());
            c.disabledCommands = s;
        }
        c.clientFields = Boolean.parseBoolean(merged.getProperty("arthas.standin.clientFields", "false").trim());
        c.promptPid = ProcessHandle.current().pid();
        String pp = text(merged, "arthas.standin.promptPid");
        if (pp != null) {
            try {
                c.promptPid = Long.parseLong(pp);
            } catch (NumberFormatException e) {
                // keep the real pid
            }
        }
        return c;
    }

    /**
     * "key=value" lines, "#" comments, the value being the text after the first "=", both sides
     * stripped: the tools write generated passwords this way, so no Java escapes apply.
     */
    static Properties parse(String text) {
        Properties p = new Properties();
        for (String raw : text.split("\n")) {
            String line = raw.trim();
            if (line.isEmpty() || line.startsWith("#")) continue;
            int eq = line.indexOf('=');
            if (eq < 0) continue;
            p.setProperty(line.substring(0, eq).trim(), line.substring(eq + 1).trim());
        }
        return p;
    }

    boolean authRequired() {
        return username != null && password != null;
    }

    private static String text(Properties p, String key) {
        String v = p.getProperty(key);
        if (v == null) return null;
        v = v.trim();
        return v.isEmpty() ? null : v;
    }

    private static int port(Properties p, String key, int dflt) {
        String v = text(p, key);
        if (v == null) return dflt;
        try {
            int n = Integer.parseInt(v);
            return n < -1 || n > 65535 ? dflt : n;
        } catch (NumberFormatException e) {
            return dflt;
        }
    }
}
