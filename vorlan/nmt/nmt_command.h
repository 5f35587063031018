#pragma once
// The standalone vorlan-nmt command: prints an NMT report as tables or JSON, with RSS figures
// when the process's smaps can be read.

namespace nmt {

// Returns the exit status.
int run_nmt_command(int argc, char** argv);

}  // namespace nmt
