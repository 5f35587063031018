#pragma once
// The profiling agent's configuration: the template from the tools directory with the settings
// of the requested kinds of profiling and the run's store directory written in.

#include <string>

#include "vorlan/options.h"

namespace vorlan {

// Applies the run's settings to the TOML template (tables are created when missing, all other
// content is kept) and returns the new TOML text. `store_dir` is the store directory as the
// target sees it. Throws std::runtime_error when the template is not TOML or one of the tables
// to change is something else than a table.
std::string make_zev_configuration(const std::string& template_text, const Options& options,
                                   const std::string& store_dir);

}  // namespace vorlan
