/*
 * Program entry that hands its arguments straight to tramsel::main_cli.
 */
#include "tramsel/cli.h"

int main(int argc, char** argv) { tramsel::main_cli(argc, argv); }
