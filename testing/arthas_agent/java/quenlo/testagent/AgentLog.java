package quenlo.testagent;

import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.text.SimpleDateFormat;
import java.util.Date;

/**
 * Appends lines in the agent's log layout to &lt;user.home&gt;/logs/arthas/arthas.log:
 * "yyyy-MM-dd HH:mm:ss [thread] LEVEL logger -message". Never throws.
 */
final class AgentLog {
    static final String BOOTSTRAP = "q.testagent.AgentBootstrap";
    static final String SERVER = "q.testagent.AgentServer";
    static final String COMMANDS = "q.testagent.Commands";

    private AgentLog() {}

    static Path file() {
        return Paths.get(System.getProperty("user.home", "/tmp"), "logs", "arthas", "arthas.log");
    }

    static void info(String logger, String message) { write("INFO", logger, message, null); }
    static void warn(String logger, String message) { write("WARN", logger, message, null); }
    static void error(String logger, String message, Throwable t) { write("ERROR", logger, message, t); }

    static synchronized void write(String level, String logger, String message, Throwable t) {
        StringBuilder sb = new StringBuilder();
        sb.append(new SimpleDateFormat("yyyy-MM-dd HH:mm:ss").format(new Date()))
          .append(" [").append(Thread.currentThread().getName()).append("] ")
          .append(String.format("%-5s", level)).append(' ').append(logger).append(" -").append(message).append('\n');
        if (t != null) {
            StringWriter sw = new StringWriter();
            t.printStackTrace(new PrintWriter(sw));
            sb.append(sw);
        }
        try {
            Path f = file();
            Files.createDirectories(f.getParent());
            try {
                // The log may hold a generated password: readable by the JVM's user only.
                Files.createFile(f, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
            } catch (FileAlreadyExistsException e) {
                // appended below
            }
            Files.write(f, sb.toString().getBytes(StandardCharsets.UTF_8), StandardOpenOption.APPEND,
                    java.nio.file.LinkOption.NOFOLLOW_LINKS);
        } catch (IOException | RuntimeException e) {
            // logging must never disturb the target
        }
    }
}
