// The engine's waiting system package bound to a signed record: root installs
// it only when the engine's own feed (read here, on its own signature) has an
// entry for the package's family at the version the engine has ready.
// Blocking on the engine's socket and the network: any thread but the GTK one.
#pragma once

#include <expected>
#include <string>

#include "zu/update/package.hpp"

namespace zu::pass {

struct SignedEnginePackage {
  update::PackageFile file;
  std::string version;  // what the engine has ready, as its feed signs it
};

// The package and its signed size and digest, or why none covers it ("no_update"
// when the engine has no package waiting for an administrator).
std::expected<SignedEnginePackage, std::string> signed_engine_update_package();

}  // namespace zu::pass
