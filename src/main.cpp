#include "lib/host.h"

int main(int argc, char** argv) { return taruss::run_host(argc, argv); }
