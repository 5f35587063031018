#include <string>
#include <vector>

#include "vorlan/vorlan_app.h"

int main(int argc, char** argv) {
    return vorlan::run_vorlan(std::vector<std::string>(argv + 1, argv + argc));
}
