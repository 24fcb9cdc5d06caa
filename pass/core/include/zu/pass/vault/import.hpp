// Copying another vault's folders and live items into the open vault as the
// open vault's own records: folders matched by name (ignoring letter case),
// items already present (same id, same content) skipped, an id that clashes
// with different content replaced by a new one. No version vectors, times or
// devices are compared, and the other vault's tombstones, devices and keys are
// not taken over. The open vault is held exclusively; the other is only read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {

// The number of items added. The open vault must hold its key.
std::size_t import_other_vault(const UnlockedVault& other, UnlockedVault& vault, std::int64_t now);

}  // namespace zu::pass
