// The sealed chunk store: one file per chunk at <data>/store/xy/<id> (xy the
// id's first two characters), holding the chunk sealed exactly as it travels.
// Writes go through <data>/store/tmp and a rename, so a chunk path only ever
// holds a complete file. No lock and no state beyond the root: safe from any
// thread; all calls are blocking file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/frame.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {

class ChunkStore {
 public:
  explicit ChunkStore(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  std::filesystem::path root_;
};

// Exactly 64 characters of 0-9 and a-f.
bool is_valid_chunk_id(std::string_view id);

// Creates <data>/store/tmp and empties it.
Result<ChunkStore> store_open(const std::filesystem::path& data_dir);
// The id must be valid.
std::filesystem::path store_chunk_path(const ChunkStore& store, std::string_view id);
// Writes only when no file exists at the chunk path yet.
Status store_write_chunk(const ChunkStore& store, std::string_view id, std::span<const std::uint8_t> sealed);
// A local chunk, sealed under the current epoch unless a good copy is stored.
Status store_put_chunk(const ChunkStore& store, const Keyring& ring, std::string_view id,
                       std::span<const std::uint8_t> plaintext);
// A chunk from a peer: stored byte for byte once it verifies; a stored copy
// that no longer verifies is replaced by it.
Status store_put_received_chunk(const ChunkStore& store, const Keyring& ring, std::string_view id,
                                std::span<const std::uint8_t> sealed);
// The sealed bytes. Errors: "id de trozo no válido", or the I/O error.
Result<std::vector<std::uint8_t>> store_read_chunk(const ChunkStore& store, std::string_view id);
// The same into `out`, whose bytes are not cleared first: for the chunk
// server, which reads every chunk it sends.
Status store_read_chunk_into(const ChunkStore& store, std::string_view id, ChunkBytes& out);
bool store_has_chunk(const ChunkStore& store, std::string_view id);
void store_remove_chunk(const ChunkStore& store, std::string_view id);
std::vector<std::string> store_list_chunk_ids(const ChunkStore& store);
std::uint64_t store_total_bytes(const ChunkStore& store);

}  // namespace zu::sync
