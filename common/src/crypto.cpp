/*
 * Wraps OpenSSL's hashing: one-shot SHA-256 and SHA-512, a piecewise Sha256, HMAC-SHA256, HKDF and
 * a constant-time compare. The one-shot digests share one template, and HKDF drives a single Hmac
 * object through repeated init, update and finish rounds. A failing OpenSSL call ends in fatal()
 * instead of an error result, so callers have no failure to handle.
 */
#include "zu/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "zu/error.hpp"

namespace zu::crypto {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int n = 0;
  // Comparing n with N catches a digest algorithm paired with an array of the wrong size.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1 || n != N)
    fatal("EVP_Digest failed");
  return out;
}

// HMAC-SHA256 over EVP_MAC; init() may be called again to rekey for the next message.
class Hmac {
 public:
  Hmac() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    if (mac_ == nullptr) fatal("HMAC unavailable");
    ctx_ = EVP_MAC_CTX_new(mac_);
    if (ctx_ == nullptr) fatal("EVP_MAC_CTX_new failed");
  }
  ~Hmac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void init(std::span<const std::uint8_t> key) {
    char name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                           OSSL_PARAM_construct_end()};
    // A null key would mean "keep the previous one", so an empty key needs a
    // real pointer.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
    if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) fatal("EVP_MAC_init failed");
  }
  void update(std::span<const std::uint8_t> data) {
    // Empty input is skipped, as it adds nothing to the MAC; the first HKDF round passes an empty
    // block here.
    if (!data.empty() && EVP_MAC_update(ctx_, data.data(), data.size()) != 1)
      fatal("EVP_MAC_update failed");
  }
  void finish(std::span<std::uint8_t, 32> out) {
    std::size_t n = 0;
    if (EVP_MAC_final(ctx_, out.data(), &n, out.size()) != 1 || n != out.size())
      fatal("EVP_MAC_final failed");
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_ = nullptr;
};

constexpr std::size_t kHashLen = 32;
// HKDF numbers its blocks with one byte, from 1 to 255, so it can give at most 255 * 32 = 8160
// bytes.
constexpr std::size_t kHkdfMax = 255 * kHashLen;

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  return digest<32>(EVP_sha256(), data);
}
std::array<std::uint8_t, 32> sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data) {
  return digest<64>(EVP_sha512(), data);
}
std::array<std::uint8_t, 64> sha512(std::string_view data) { return sha512(as_bytes(data)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fatal("EVP_MD_CTX_new failed");
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) fatal("EVP_DigestInit_ex failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context, which update() and finish() refuse through fatal(). It
// can still be destroyed or assigned to.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (ctx_ == nullptr) fatal("Sha256 used after move");
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) fatal("EVP_DigestUpdate failed");
}

void Sha256::update(std::string_view data) { update(as_bytes(data)); }

std::array<std::uint8_t, 32> Sha256::finish() {
  if (ctx_ == nullptr) fatal("Sha256 used after move");
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != out.size())
    fatal("EVP_DigestFinal_ex failed");
  // Starts a new hash in the same context, so the object is ready for another message after
  // finish().
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) fatal("EVP_DigestInit_ex failed");
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data) {
  Hmac mac;
  mac.init(key);
  mac.update(data);
  std::array<std::uint8_t, 32> out{};
  mac.finish(out);
  return out;
}

SecretBytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                        std::span<const std::uint8_t> info, std::size_t length) {
  if (length > kHkdfMax) fatal("hkdf_sha256: length over 8160 bytes");
  SecretBytes out(length);
  if (length == 0) return out;

  Hmac mac;
  const std::array<std::uint8_t, kHashLen> zeros{};
  std::array<std::uint8_t, kHashLen> prk{};
  // The extract step: the salt is the HMAC key and ikm the message, which condenses input of any
  // length into the 32-byte PRK.
  mac.init(salt.empty() ? std::span<const std::uint8_t>(zeros) : salt);
  mac.update(ikm);
  mac.finish(prk);

  // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty.
  std::array<std::uint8_t, kHashLen> t{};
  // Zero in the first round makes T(0) empty; from the second round on the whole previous block is
  // fed back.
  std::size_t t_len = 0;
  std::size_t done = 0;
  // For a length of 42, round 1 copies 32 bytes and round 2 the remaining 10. At 8160 bytes the
  // last round uses counter 255; the counter then wraps to 0, but done has reached length and the
  // loop ends.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    mac.init(prk);
    mac.update(std::span<const std::uint8_t>(t.data(), t_len));
    mac.update(info);
    mac.update(std::span<const std::uint8_t>(&counter, 1));
    mac.finish(t);
    t_len = t.size();
    std::size_t n = std::min(t.size(), length - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  // The PRK could regenerate the whole output, and t still holds the last output block, so neither
  // may stay on the stack.
  secure_wipe(prk.data(), prk.size());
  secure_wipe(t.data(), t.size());
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // A length mismatch returns early, so only the contents are compared in constant time, not the
  // lengths.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zu::crypto
