// `zu-sync` as the update tests run it: the real command line and service,
// trusting the tests' feed key in place of the built-in one.
#include "zu/update/testing/test_key.hpp"
#include "zu/sync/cli/cli.hpp"
#include "zu/sync/update/feed.hpp"

int main(int argc, char** argv) {
  zu::sync::set_engine_update_keys_for_testing(
      {zu::update::UpdateKey{"s1", std::string(zu::update::testing::kTestPublicKey)}});
  return zu::sync::cli::cli_main(argc, argv);
}
