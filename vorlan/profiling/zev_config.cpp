/*
 * Turns the template text into the configuration of one run: the text is parsed, the tables are
 * changed in place and the result is printed as TOML again. table_of hands out the table to
 * change. The log and agent tables are written for every run, the others only for the kinds of
 * profiling asked for.
 */
#include "vorlan/profiling/zev_config.h"

#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

namespace vorlan {
namespace {

constexpr const char* PROFILER_STRATEGY = "async_profiler";
constexpr int64_t NATIVE_MEM_INTERVAL = 2048;

toml::table& table_of(toml::table& config, const char* name) {
    if (!config.contains(name)) config.insert(name, toml::table{});
    toml::table* t = config[name].as_table();
    // as_table gives null when the template holds another kind of value under this name, such as a
    // string.
    if (!t) throw std::runtime_error(std::string("configuration template: ") + name + " is not a table");
    return *t;
}

}  // namespace

std::string make_zev_configuration(const std::string& template_text, const Options& options,
                                   const std::string& store_dir) {
    toml::table config;
    try {
        config = toml::parse(std::string_view(template_text), std::string_view("configuration.toml"));
    } catch (const toml::parse_error& e) {
        std::ostringstream why;
        why << "configuration template is not valid TOML: " << e.description() << " (line " << e.source().begin.line
            << ")";
        throw std::runtime_error(why.str());
    }
    // insert_or_assign overrides the template's value. A kind that was not asked for is not
    // switched off here: its table keeps what the template says.
    if (options.cpu) table_of(config, "wall_clock").insert_or_assign("strategy", PROFILER_STRATEGY);
    if (options.native) {
        auto& native_mem = table_of(config, "native_mem");
        native_mem.insert_or_assign("strategy", PROFILER_STRATEGY);
        native_mem.insert_or_assign("interval", NATIVE_MEM_INTERVAL);
        table_of(config, "AsyncProfiler").insert_or_assign("stack_walker", "dwarf");
    }
    if (options.memory) table_of(config, "allocation").insert_or_assign("strategy", PROFILER_STRATEGY);
    if (options.lock) table_of(config, "lock").insert_or_assign("strategy", PROFILER_STRATEGY);
    auto& log = table_of(config, "log");
    log.insert_or_assign("level", "ERROR");
    log.insert_or_assign("log_file", store_dir + "/vesk.log");
    table_of(config, "agent").insert_or_assign("destination", store_dir);

    std::ostringstream out;
    out << config << "\n";
    return out.str();
}

}  // namespace vorlan
