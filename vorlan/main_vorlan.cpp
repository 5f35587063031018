#include <string>
#include <vector>

#include "vorlan/command_line.h"
#include "vorlan/vorlan_app.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    vorlan::hide_credentials(argc, argv);
    return vorlan::run_vorlan(args);
}
