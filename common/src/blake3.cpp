/*
 * Computes BLAKE3 digests with the blake3 library, in plain, keyed and key-derivation modes. The
 * mode is fixed when the hasher is initialised; update then absorbs input in order and finish
 * reads the digest. The one-shot functions at the end run that same sequence on a temporary
 * hasher.
 */
#include "zu/blake3.hpp"

#include <blake3.h>

#include <string>

#include "zu/secret.hpp"

namespace zu::crypto {

struct Blake3::State {
  blake3_hasher hasher;
  // In keyed mode the hasher holds the key itself, so its bytes are overwritten before the memory
  // is freed.
  ~State() { secure_wipe(&hasher, sizeof hasher); }
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::Blake3(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Leaves the source with a null state: it may be destroyed or assigned to, but not updated or
// finished.
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;
Blake3::~Blake3() = default;

Blake3 Blake3::keyed(std::span<const std::uint8_t, 32> key) {
  auto state = std::make_unique<State>();
  blake3_hasher_init_keyed(&state->hasher, key.data());
  return Blake3(std::move(state));
}

Blake3 Blake3::derive_key(std::string_view context) {
  auto state = std::make_unique<State>();
  // The raw form takes a length, so context needs no terminating zero.
  blake3_hasher_init_derive_key_raw(&state->hasher, context.data(), context.size());
  return Blake3(std::move(state));
}

void Blake3::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

void Blake3::update(std::string_view data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

// Finalizing does not change the hasher, so more input may follow and a later finish covers all of
// it.
Blake3Digest Blake3::finish() const {
  Blake3Digest out;
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.update(data);
  return h.finish();
}

Blake3Digest blake3(std::string_view data) {
  Blake3 h;
  h.update(data);
  return h.finish();
}

Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data) {
  Blake3 h = Blake3::keyed(key);
  h.update(data);
  return h.finish();
}

Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key, std::string_view data) {
  Blake3 h = Blake3::keyed(key);
  h.update(data);
  return h.finish();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  Blake3 h = Blake3::derive_key(context);
  h.update(material);
  return h.finish();
}

}  // namespace zu::crypto
