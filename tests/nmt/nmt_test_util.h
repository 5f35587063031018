#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string nmt_fixture(const std::string& name) {
    const char* src = std::getenv("PROJECT_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/tests/nmt/fixtures/" + name, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (buf.str().empty()) throw std::runtime_error("missing fixture " + name);
    return buf.str();
}
