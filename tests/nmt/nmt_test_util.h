/*
 * Loads a fixture byte for byte from NMT_FIXTURE_DIR, and throws when the file is missing or
 * empty.
 */
#pragma once
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

inline std::string nmt_fixture(const std::string& name) {
    std::ifstream in(std::string(NMT_FIXTURE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (buf.str().empty()) throw std::runtime_error("missing fixture " + name);
    return buf.str();
}
