/*
 * Runs the NMT command and returns its status as the exit code.
 */
#include "vorlan/nmt/nmt_command.h"

int main(int argc, char** argv) { return nmt::run_nmt_command(argc, argv); }
