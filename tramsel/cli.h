#pragma once
// The tramsel command line: "tramsel <pid> [--show-heaps] [--use-pagemap] [--show-cpu] [--log-level L]".
// Exit status 0 after the report, 1 when the read fails, 2 for a usage error.

namespace tramsel {

int main(int argc, char** argv);
[[noreturn]] void main_cli(int argc, char** argv);

}  // namespace tramsel
