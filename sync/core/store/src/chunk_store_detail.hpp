// What the chunk store's writers share (chunk_store.cpp and chunk_batch.cpp).
// No state: safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync::detail {

// "guardar trozo " and the id's first 12 characters.
std::string chunk_store_error_context(std::string_view id);
// The folder and any missing parents, mode 0700; an existing one is used as it is.
Status make_chunk_dir(const std::filesystem::path& dir);
// Whether a file (of any content) is at the path.
bool chunk_file_exists(const std::filesystem::path& p);
// Whether the stored copy opens under this keyring and matches its id.
bool stored_copy_good(const ChunkStore& store, const Keyring& ring, std::string_view id);
// A fresh temporary name in the store's tmp folder for a chunk of this id.
std::filesystem::path chunk_temp_path(const ChunkStore& store, std::string_view id);

}  // namespace zu::sync::detail
