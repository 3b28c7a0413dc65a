/*
 * Hands the arguments to run_cli and exits with its status.
 */
#include "localservice/cli.h"

int main(int argc, char** argv) { return localservice::run_cli(argc, argv); }
