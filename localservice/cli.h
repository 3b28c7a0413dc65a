// The command line of taruss-local-service: serve and the small commands
// that manage users and the assistant queue in the same database file.
#pragma once

namespace localservice {

int run_cli(int argc, char** argv);

}  // namespace localservice
