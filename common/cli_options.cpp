/*
 * Registers the storage options, resolves their values from the line or the environment, and turns
 * the parser's outcome into a return value or an exception. StorageOptions must be built on the
 * app before the parse and asked for its settings afterwards, because the parser fills its strings
 * in place. When parse_arguments meets a rejected line, it parses a masked copy and reports the
 * message of that second run.
 */
#include "common/cli_options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/version.h"

namespace common {
namespace {

const std::string MASK = "******";

// The index is the link between names, help texts, given_ and the member order of StorageSettings,
// so a reordering here must be repeated there.
std::array<std::string, 7> storage_option_names() {
    return {std::string(CREDENTIAL_OPTIONS[0]), std::string(CREDENTIAL_OPTIONS[1]), std::string(CREDENTIAL_OPTIONS[2]),
            "--region", "--endpoint", "--bucket", "--task-id"};
}

bool is_credential(const CLI::Option* opt) {
    // check_name looks at all names of the option, so a short alias of a credential option matches
    // too.
    return std::any_of(std::begin(CREDENTIAL_OPTIONS), std::end(CREDENTIAL_OPTIONS),
                       [&](std::string_view name) { return opt->check_name(std::string(name)); });
}

// The parser takes this many arguments after such an option whatever they look like.
bool takes_value(const CLI::Option* opt) {
    // A zero in either minimum means the option can stand without a value, as a flag does.
    return std::min(opt->get_type_size_min(), opt->get_items_expected_min()) > 0;
}

// The text is built now, so the app needs its name before this call.
void add_version_flag(CLI::App& app) { app.set_version_flag("--version", version_text(app.get_name())); }

}  // namespace

StorageOptions::StorageOptions(CLI::App& app, const std::array<std::string, 7>& help, std::string env_prefix)
    : env_prefix_(std::move(env_prefix)) {
    const auto names = storage_option_names();
    for (size_t i = 0; i < names.size(); ++i) app.add_option(names[i], given_[i], help[i]);
}

StorageSettings StorageOptions::settings() const {
    const auto names = storage_option_names();
    auto value = [&](size_t i) {
        if (!given_[i].empty()) return given_[i];
        std::string variable = env_prefix_;
        // With the prefix TARVIK_TESKEL_, --task-id loses its dashes and becomes
        // TARVIK_TESKEL_TASK_ID.
        for (char c : names[i].substr(2)) variable += c == '-' ? '_' : static_cast<char>(std::toupper(c));
        const char* v = std::getenv(variable.c_str());
        return v ? std::string(v) : std::string();
    };
    return {Secret(value(0)), Secret(value(1)), Secret(value(2)), value(3), value(4), value(5), value(6)};
}

std::vector<std::string> masked_arguments(const CLI::App& app, const std::vector<std::string>& args) {
    std::vector<std::string> shown;
    // The argument after an option that takes one, masked for a credential.
    auto value_after = [&](size_t& i, const CLI::Option* opt) {
        if (i + 1 < args.size()) shown.push_back(is_credential(opt) ? MASK : args[++i]);
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            shown.push_back(a);
            // One mask per remaining word: with -- at index 1 of 4, 4 - 1 - 1 = 2.
            shown.insert(shown.end(), args.size() - i - 1, MASK);
            break;
        }
        if (a.size() > 2 && a.starts_with("--")) {
            const size_t eq = a.find('=');
            const std::string name = a.substr(0, eq);
            const CLI::Option* opt = app.get_option_no_throw(name);
            if (eq != std::string::npos) {
                const bool readable = opt && takes_value(opt) && !is_credential(opt);
                shown.push_back(readable ? a : name + "=" + MASK);
            } else {
                shown.push_back(a);
                if (opt && takes_value(opt)) value_after(i, opt);
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            // Short options: flags run together, the last perhaps taking the rest or the next argument.
            std::string kept = "-";
            const CLI::Option* wants_next = nullptr;
            for (size_t k = 1; k < a.size(); ++k) {
                const CLI::Option* opt = app.get_option_no_throw(std::string{'-', a[k]});
                if (!opt) {
                    // With only the flag -v known, -vx stays as it is, but -vxab becomes -v******
                    // because the tail could be a value.
                    kept += k + 1 == a.size() ? std::string(1, a[k]) : MASK;
                    break;
                }
                kept += a[k];
                if (takes_value(opt)) {
                    if (k + 1 < a.size()) kept += is_credential(opt) ? MASK : a.substr(k + 1);
                    else wants_next = opt;
                    break;
                }
            }
            // The option goes in ahead of its value, so the second parse meets them in the
            // original order.
            shown.push_back(kept);
            if (wants_next) value_after(i, wants_next);
            continue;
        }
        shown.push_back(MASK);  // a word the line has no place for
    }
    return shown;
}

ParseEnd parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto parse = [&](const std::vector<std::string>& line) {
        // CLI11 consumes the arguments from the back.
        std::vector<std::string> reversed(line.rbegin(), line.rend());
        app.parse(reversed);
    };
    add_version_flag(app);
    // CLI11 derives the version and help calls from ParseError, so their handlers must come before
    // the general one.
    try {
        parse(args);
        return ParseEnd::PARSED;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return ParseEnd::VERSION;
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return ParseEnd::HELP;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return ParseEnd::HELP;
    } catch (const CLI::ParseError&) {
    }
    // The same line again with nothing to hide: the parser's message then quotes only that.
    std::string message = "the command line was not understood";
    // The masked line may parse or ask for help where the real one failed; the general message
    // then stands.
    try {
        parse(masked_arguments(app, args));
    } catch (const CLI::Success&) {
    } catch (const CLI::ParseError& e) {
        message = e.what();
    }
    err << app.get_name() << ": error: " << message << "\nRun with --help for more information.\n";
    // The second parse may have left masks in the variables bound to options, so the caller must
    // not go on to use them.
    throw RejectedCommandLine(message);
}

std::optional<int> parse_plain_command_line(CLI::App& app, int argc, char** argv) {
    add_version_flag(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Prints the message; CLI11's own code for the kind of error is dropped in favour of 2.
        app.exit(e);
        return 2;
    }
    return std::nullopt;
}

}  // namespace common
