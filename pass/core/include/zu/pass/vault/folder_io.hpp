// Whole-file reads of the vault folder with the size limit checked first, and
// with the error number kept, so a failure becomes a category text. Blocking;
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "zu/pass/vault/folder.hpp"

namespace zu::pass::folder_detail {

// From the file's metadata, following symlinks.
std::expected<std::uint64_t, VaultIoError> file_size(const std::filesystem::path& path);

// At most kMaxVaultFileBytes, also when the file grows while it is read.
std::expected<std::string, VaultIoError> read_vault_bytes(const std::filesystem::path& path);

}  // namespace zu::pass::folder_detail
