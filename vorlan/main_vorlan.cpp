#include <string>
#include <vector>

#include <sys/prctl.h>

#include "vorlan/command_line.h"
#include "vorlan/vorlan_app.h"

int main(int argc, char** argv) {
    // Storage credentials may come in through the arguments or the environment: a crash must
    // not leave them in a core file.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    vorlan::hide_credentials(argc, argv);
    return vorlan::run_vorlan(args);
}
