package quenlo.testagent;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/** A command line split into words, options (with canonical long names) and positional words. */
final class CommandArgs {
    final String name;
    final List<String> positional = new ArrayList<>();
    final Map<String, String> options = new LinkedHashMap<>();

    private CommandArgs(String name) { this.name = name; }

    /** Option spec: canonical name (written --name) → takes a value; aliases map other forms to it. */
    static final class Spec {
        final Map<String, Boolean> takesValue = new HashMap<>();
        final Map<String, String> aliases = new HashMap<>();

        Spec opt(String canonical, boolean value, String... other) {
            takesValue.put(canonical, value);
            aliases.put("--" + canonical, canonical);
            for (String o : other) aliases.put(o, canonical);
            return this;
        }
    }

    static List<String> split(String line) throws CommandException {
        List<String> words = new ArrayList<>();
        StringBuilder cur = new StringBuilder();
        boolean inWord = false;
        char quote = 0;
        for (int i = 0; i < line.length(); i++) {
            char c = line.charAt(i);
            if (quote != 0) {
                if (c == quote) quote = 0;
                else if (c == '\\' && quote == '"' && i + 1 < line.length()) cur.append(line.charAt(++i));
                else cur.append(c);
            } else if (c == '"' || c == '\'') {
                quote = c;
                inWord = true;
            } else if (Character.isWhitespace(c)) {
                if (inWord) {
                    words.add(cur.toString());
                    cur.setLength(0);
                    inWord = false;
                }
            } else {
                cur.append(c);
                inWord = true;
            }
        }
        if (quote != 0) throw new CommandException(-10, "Unterminated quote in command line");
        if (inWord) words.add(cur.toString());
        return words;
    }

    /** Parses the words after the command name (and after a sub-command, if the caller took one off). */
    static CommandArgs parse(String name, List<String> words, Spec spec) throws CommandException {
        CommandArgs a = new CommandArgs(name);
        for (int i = 0; i < words.size(); i++) {
            String w = words.get(i);
            if (w.startsWith("-") && w.length() > 1 && !isNumber(w)) {
                String key = w;
                String inline = null;
                int eq = w.indexOf('=');
                if (w.startsWith("--") && eq > 0) {
                    key = w.substring(0, eq);
                    inline = w.substring(eq + 1);
                }
                String canonical = spec.aliases.get(key);
                if (canonical == null) throw new CommandException(-10, "Unrecognized option '" + key + "'");
                if (spec.takesValue.get(canonical)) {
                    String value = inline;
                    if (value == null) {
                        if (i + 1 >= words.size()) {
                            throw new CommandException(-10, "The option '" + key + "' requires a value");
                        }
                        value = words.get(++i);
                    }
                    a.options.put(canonical, value);
                } else {
                    a.options.put(canonical, "true");
                }
            } else {
                a.positional.add(w);
            }
        }
        return a;
    }

    private static boolean isNumber(String w) {
        try {
            Long.parseLong(w);
            return true;
        } catch (NumberFormatException e) {
            return false;
        }
    }

    String opt(String canonical) { return options.get(canonical); }
    boolean has(String canonical) { return options.containsKey(canonical); }

    long longOpt(String canonical, long dflt) throws CommandException {
        String v = options.get(canonical);
        if (v == null) return dflt;
        try {
            return Long.parseLong(v);
        } catch (NumberFormatException e) {
            throw new CommandException(-10, "The option '" + canonical + "' needs a number, got '" + v + "'");
        }
    }
}
