/*
 * Verifies Ed25519 signatures with OpenSSL after stricter checks of its own. The key must be the
 * canonical encoding of a curve point and the scalar half of the signature must be below the group
 * order; only then does OpenSSL evaluate the signature. The order of the checks decides the
 * result: a bad key is reported before a bad length, and a bad length before a bad signature.
 */
#include "zu/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "zu/error.hpp"

namespace zu::crypto {

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  Bn b(BN_new());
  if (!b) fatal("out of memory");
  return b;
}

Bn bn_le(std::span<const std::uint8_t> bytes) {
  Bn b(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) fatal("out of memory");
  return b;
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from the most significant byte, index 31, down, and the first difference decides. L + 1
// differs from L only at index 0, 0xee against 0xed, and is refused. Without this check S + L
// would pass for S as a second signature of the same message. The span must hold 32 bytes.
bool scalar_reduced(std::span<const std::uint8_t> s) {
  for (int i = 31; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    if (s[k] < kOrder[k]) return true;
    if (s[k] > kOrder[k]) return false;
  }
  return false;  // equal to L
}

}  // namespace

bool ed25519_point_decodes(std::span<const std::uint8_t> encoded) {
  if (encoded.size() != 32) return false;
  std::array<std::uint8_t, 32> ybytes;
  std::copy(encoded.begin(), encoded.end(), ybytes.begin());
  // The top bit of the last byte is the parity of x and the other 255 bits are y: a last byte of
  // 0x81 means an odd x and a top byte of 0x01 for y.
  const bool x_odd = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) fatal("out of memory");
  Bn p = bn(), y = bn_le(ybytes), one = bn(), u = bn(), v = bn(), d = bn(), t = bn(), x2 = bn(), e = bn();
  // p = 2^255 - 19
  BN_one(one.get());
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  // A y of p or more would be a second encoding of y - p.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) fatal("bn");
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // Negates the quotient, which lies between 1 and p - 1, so the result stays in that range.
  BN_sub(d.get(), p.get(), d.get());

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  // Zero is its own negative and even, so an encoding that asks for an odd x is refused. This
  // happens for y = 1, where u is 0.
  if (BN_is_zero(x2.get())) return !x_odd;
  // Euler's criterion: a square has x2^((p-1)/2) = 1.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  // The root itself is not needed: x and p - x have opposite parity, so once a nonzero root
  // exists, either value of x_odd can be met.
  return BN_is_one(t.get());
}

Ed25519Check ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || !ed25519_point_decodes(public_key)) return Ed25519Check::BadKey;
  if (signature.size() != 64) return Ed25519Check::BadLength;
  if (!scalar_reduced(signature.subspan(32))) return Ed25519Check::BadSignature;

  // OpenSSL computes [S]B - [k]A and compares its encoding with R; it makes no
  // small-order checks, which is the rule wanted here.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      EVP_PKEY_free);
  if (!key) return Ed25519Check::BadKey;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) fatal("out of memory");
  // The digest argument stays null because Ed25519 does its own hashing.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return Ed25519Check::BadKey;
  const int ok = EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size());
  return ok == 1 ? Ed25519Check::Ok : Ed25519Check::BadSignature;
}

Ed25519Check ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                            std::span<const std::uint8_t> signature) {
  return ed25519_verify(public_key,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                      message.size()),
                        signature);
}

}  // namespace zu::crypto
