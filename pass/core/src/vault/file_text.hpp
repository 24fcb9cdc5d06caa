// The vault file's text written from parts the caller already holds, so that a
// save copies neither the sealed index nor the sealed items into a VaultFile
// first. Pure; any thread.
#pragma once

#include <string>

#include "zu/pass/vault/file.hpp"

namespace zu::pass::detail {

// serialize_vault_file(header, items) with `index` in place of header.index.
std::string write_vault_text(const VaultFile& header, const Sealed& index, const SealedItemMap& items);

}  // namespace zu::pass::detail
