// BLAKE3 in its three modes (plain, keyed, key derivation), 32-byte outputs,
// over the official C implementation. Free of shared state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zu::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

Blake3Digest blake3(std::span<const std::uint8_t> data);
Blake3Digest blake3(std::string_view data);
Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data);
Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key, std::string_view data);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

// Incremental hashing, for files read in pieces. The state holds the key in
// keyed mode and is wiped when destroyed.
class Blake3 {
 public:
  Blake3();
  static Blake3 keyed(std::span<const std::uint8_t, 32> key);
  static Blake3 derive_key(std::string_view context);
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  ~Blake3();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Blake3Digest finish() const;

 private:
  struct State;
  explicit Blake3(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zu::crypto
