// The open vault's file text written on the calling thread alone. Not for
// concurrent use on one vault, like every change to it.
#pragma once

#include <cstdint>
#include <string>

#include "zu/pass/vault/unlock.hpp"

namespace zu::pass::detail {

// serialize_sealed_vault without a helper, into one buffer: for a caller whose
// heap has room for the text already, where a helper's heap would fault every
// page of its part in fresh.
std::string serialize_sealed_vault_here(UnlockedVault& vault, std::int64_t now);

}  // namespace zu::pass::detail
