// Builds a large GC log by repeating a real one, shifting the leading time stamps of every copy
// so that time keeps increasing: make-gc-log SOURCE SPAN_SECONDS TARGET_BYTES OUTPUT

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// "[2026-12-15T02:07:54.241+0000]" or "2013-05-13T16:03:22.301-0500: " at the line start.
bool shift_date(std::string& line, size_t at, double shift_s) {
    if (line.size() < at + 23 || line[at + 4] != '-' || line[at + 10] != 'T') return false;
    std::tm tm{};
    if (!strptime(line.substr(at, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return false;
    time_t t = timegm(&tm) + static_cast<time_t>(shift_s);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", gmtime_r(&t, &tm));
    line.replace(at, 19, buf);
    return true;
}

// "[12.345s]" or "12.345: " at position `at`; returns the end of the number.
size_t shift_uptime(std::string& line, size_t at, double shift_s) {
    size_t end = at;
    while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.')) ++end;
    if (end == at || line.find('.', at) >= end) return std::string::npos;
    double v = std::strtod(line.substr(at, end - at).c_str(), nullptr) + shift_s;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    line.replace(at, end - at, buf);
    return at + std::char_traits<char>::length(buf);
}

void shift_line(std::string& line, double shift_s) {
    if (shift_s == 0 || line.empty()) return;
    if (line[0] == '[') {
        size_t pos = 1;
        if (shift_date(line, pos, shift_s)) {
            pos = line.find("][", pos);
            if (pos == std::string::npos) return;
            pos += 2;
        }
        shift_uptime(line, pos, shift_s);
    } else if (std::isdigit(static_cast<unsigned char>(line[0]))) {
        size_t pos = 0;
        if (shift_date(line, 0, shift_s)) {
            pos = line.find(": ");
            if (pos == std::string::npos) return;
            pos += 2;
        }
        shift_uptime(line, pos, shift_s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: make-gc-log SOURCE SPAN_SECONDS TARGET_BYTES OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.empty()) return 1;
    const double span_s = std::atof(argv[2]);  // each copy starts this long after the previous one
    const long long target = std::atoll(argv[3]);
    std::ofstream out(argv[4], std::ios::binary);
    long long written = 0;
    for (int copy = 0; written < target; ++copy) {
        for (std::string l : lines) {
            shift_line(l, copy * span_s);
            out << l << '\n';
            written += static_cast<long long>(l.size()) + 1;
        }
    }
    return 0;
}
