/*
 * Hands the command line to run_host, whose result becomes the exit status.
 */
#include "lib/host.h"

int main(int argc, char** argv) { return run_host(argc, argv); }
