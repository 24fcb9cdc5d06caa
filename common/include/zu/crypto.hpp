// Hashes, HMAC, HKDF and constant-time comparison on OpenSSL. Failures inside
// OpenSSL that no input can cause (allocation, a missing provider) stop the
// program. All functions are free of shared state and safe from any thread; a
// Sha256 object belongs to one thread at a time. Randomness is in zu/random.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zu/secret.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace zu::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view data);

// Incremental SHA-256. finish() returns the digest and starts over, so the
// object can hash another message.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  std::array<std::uint8_t, 32> finish();

 private:
  evp_md_ctx_st* ctx_;
};

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 64> sha512(std::string_view data);

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data);

// RFC 5869 with SHA-256. An empty salt stands for 32 zero bytes. length may be
// at most 255 * 32 = 8160; more is a broken precondition and stops the program.
SecretBytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                        std::span<const std::uint8_t> info, std::size_t length);

// False when the lengths differ; otherwise compares in time that does not
// depend on the contents.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace zu::crypto
