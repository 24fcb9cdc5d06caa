// The vault file's text written from parts the caller already holds, so that a
// save copies neither the sealed index nor the sealed items into a VaultFile
// first. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "zu/pass/vault/file.hpp"

namespace zu::pass::detail {

// serialize_vault_file(header, items) with `index` in place of header.index.
std::string write_vault_text(const VaultFile& header, const Sealed& index, const SealedItemMap& items);

// The same in two parts, so that the items' part can be written while the
// index is sealed: the items' elements joined by commas, then the whole text
// around them.
std::string write_items_text(const SealedItemMap& items);
std::string write_vault_text(const VaultFile& header, const Sealed& index, std::string_view items_text);

}  // namespace zu::pass::detail
