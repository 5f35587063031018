package quenlo.halvern;

import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.text.SimpleDateFormat;
import java.util.Date;

/** Appends "yyyy-MM-dd HH:mm:ss.SSS LEVEL message" lines to log.log_file. Never throws. */
final class Log {
    private static final String[] LEVELS = {"DEBUG", "INFO", "WARN", "ERROR"};
    private static Path file;
    private static int threshold = 1;

    private Log() {}

    static synchronized void configure(Path logFile, String level) {
        file = logFile;
        threshold = 1;
        for (int i = 0; i < LEVELS.length; i++) {
            if (LEVELS[i].equalsIgnoreCase(level) || ("WARNING".equalsIgnoreCase(level) && i == 2)) threshold = i;
        }
    }

    static void info(String message) { write(1, message, null); }
    static void warn(String message) { write(2, message, null); }
    static void error(String message, Throwable t) { write(3, message, t); }

    private static synchronized void write(int level, String message, Throwable t) {
        if (file == null || level < threshold) return;
        StringBuilder sb = new StringBuilder();
        sb.append(new SimpleDateFormat("yyyy-MM-dd HH:mm:ss.SSS").format(new Date()))
          .append(' ').append(LEVELS[level]).append(' ').append(message).append('\n');
        if (t != null) {
            StringWriter sw = new StringWriter();
            t.printStackTrace(new PrintWriter(sw));
            sb.append(sw);
        }
        try {
            Files.write(file, sb.toString().getBytes(StandardCharsets.UTF_8), StandardOpenOption.CREATE,
                    StandardOpenOption.APPEND, LinkOption.NOFOLLOW_LINKS);
        } catch (IOException | RuntimeException e) {
            // logging must never disturb the target
        }
    }
}
