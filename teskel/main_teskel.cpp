// teskel: collects GC diagnostic data of one Java process into one JSON result document.

#include <string>
#include <vector>

#include "common/secret.h"
#include "teskel/teskel_app.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    common::hide_credentials(argc, argv);
    return teskel::run_teskel(args);
}
