package quenlo.halvern;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;

/**
 * The subset of TOML the configuration uses: [table] headers, key = value with basic or literal
 * strings, integers, floats and booleans, and comments. Keys are kept as "table.key".
 */
final class Config {
    private final Map<String, Object> values = new HashMap<>();

    static Config read(Path file) throws IOException {
        Config c = new Config();
        String table = "";
        int lineNo = 0;
        for (String raw : new String(Files.readAllBytes(file), StandardCharsets.UTF_8).split("\n", -1)) {
            lineNo++;
            String line = stripComment(raw).trim();
            if (line.isEmpty()) continue;
            if (line.startsWith("[")) {
                if (!line.endsWith("]") || line.startsWith("[[")) throw bad(file, lineNo, "unsupported table header");
                table = unquoteKey(line.substring(1, line.length() - 1).trim());
                continue;
            }
            int eq = line.indexOf('=');
            if (eq <= 0) throw bad(file, lineNo, "expected key = value");
            String key = unquoteKey(line.substring(0, eq).trim());
            Object value = parseValue(line.substring(eq + 1).trim());
            if (value == null) throw bad(file, lineNo, "unsupported value");
            c.values.put(table.isEmpty() ? key : table + "." + key, value);
        }
        return c;
    }

    String string(String key, String fallback) {
        Object v = values.get(key);
        return v == null ? fallback : v.toString();
    }

    long number(String key, long fallback) {
        Object v = values.get(key);
        if (v instanceof Long) return (Long) v;
        if (v instanceof Double) return Math.round((Double) v);
        return fallback;
    }

    /** A kind of profiling is on when its table asks for the profiler strategy. */
    boolean enabled(String table) {
        return "async_profiler".equals(string(table + ".strategy", ""));
    }

    private static IOException bad(Path file, int line, String what) {
        return new IOException(file + ":" + line + ": " + what);
    }

    private static String unquoteKey(String k) {
        if (k.length() >= 2 && (k.startsWith("\"") && k.endsWith("\"") || k.startsWith("'") && k.endsWith("'")))
            return k.substring(1, k.length() - 1);
        return k;
    }

    private static String stripComment(String line) {
        boolean inBasic = false, inLiteral = false;
        for (int i = 0; i < line.length(); i++) {
            char ch = line.charAt(i);
            if (inBasic && ch == '\\') { i++; continue; }
            if (ch == '"' && !inLiteral) inBasic = !inBasic;
            else if (ch == '\'' && !inBasic) inLiteral = !inLiteral;
            else if (ch == '#' && !inBasic && !inLiteral) return line.substring(0, i);
        }
        return line;
    }

    private static Object parseValue(String v) {
        if (v.length() >= 2 && v.startsWith("'") && v.endsWith("'")) return v.substring(1, v.length() - 1);
        if (v.length() >= 2 && v.startsWith("\"") && v.endsWith("\"")) {
            StringBuilder sb = new StringBuilder();
            for (int i = 1; i < v.length() - 1; i++) {
                char ch = v.charAt(i);
                if (ch != '\\' || i + 1 >= v.length() - 1) { sb.append(ch); continue; }
                char e = v.charAt(++i);
                switch (e) {
                    case 'n': sb.append('\n'); break;
                    case 't': sb.append('\t'); break;
                    case 'r': sb.append('\r'); break;
                    case 'u':
                        if (i + 4 < v.length()) { sb.append((char) Integer.parseInt(v.substring(i + 1, i + 5), 16)); i += 4; }
                        break;
                    default: sb.append(e);
                }
            }
            return sb.toString();
        }
        if (v.equals("true")) return Boolean.TRUE;
        if (v.equals("false")) return Boolean.FALSE;
        String n = v.replace("_", "");
        try {
            return Long.decode(n.startsWith("+") ? n.substring(1) : n);
        } catch (NumberFormatException e) {
            // not an integer
        }
        try {
            return Double.parseDouble(n);
        } catch (NumberFormatException e) {
            return null;
        }
    }
}
