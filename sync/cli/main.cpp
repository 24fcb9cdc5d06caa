// `zu-sync`: the engine's command line and, as `zu-sync serve`, its service.
#include "zu/sync/cli/cli.hpp"

int main(int argc, char** argv) { return zu::sync::cli::cli_main(argc, argv); }
