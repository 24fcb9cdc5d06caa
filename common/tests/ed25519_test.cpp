/*
 * Pins down how strictly ed25519_verify and ed25519_point_decodes judge their input. Good
 * signatures come from a fixed vector and from Signer, which uses OpenSSL, so the checker is
 * compared with independent work. The tests then bend one thing at a time, such as the message, a
 * signature byte, the length or the key, and expect the matching Ed25519Check value. The later
 * tests build keys and signatures by hand to reach edge cases of the encoding.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "zu/ed25519.hpp"

namespace zu::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each pair of digits into a byte, so "d75a" gives d7 and 5a. A last unpaired digit is
// dropped, and std::stoi throws on a pair such as "zz".
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A fresh key pair signed through OpenSSL, as an independent signer.
struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  Bytes pub;
  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key.reset(k);
    std::size_t n = 32;
    pub.resize(32);
    EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n);
  }
  Bytes sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing, and the message must go
    // in whole through the one-shot EVP_DigestSign.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get());
    Bytes sig(64);
    std::size_t n = sig.size();
    EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
    return sig;
  }
};

TEST(Ed25519, Rfc8032FirstVector) {
  const Bytes pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(ed25519_verify(pub, "", sig), Ed25519Check::Ok);
  EXPECT_EQ(ed25519_verify(pub, "x", sig), Ed25519Check::BadSignature);
}

TEST(Ed25519, SignaturesOfAnotherLibraryAndTheirForgeries) {
  Signer s;
  for (std::string msg : {std::string(), std::string("zusync group v1|{}"), std::string(1000, 'q')}) {
    Bytes sig = s.sign(msg);
    EXPECT_EQ(ed25519_verify(s.pub, msg, sig), Ed25519Check::Ok);
    EXPECT_EQ(ed25519_verify(s.pub, msg + "!", sig), Ed25519Check::BadSignature);
    Bytes flipped = sig;
    flipped[5] ^= 1;
    EXPECT_EQ(ed25519_verify(s.pub, msg, flipped), Ed25519Check::BadSignature);

    // S + L verifies on a lax checker; the rule wants S reduced.
    static constexpr std::array<std::uint8_t, 32> L = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    Bytes unreduced = sig;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      // S fills bytes 32 to 63, lowest byte first, so the addition runs upwards with a carry. S
      // and L are both below 2^253, so the sum fits in 32 bytes and the last carry is 0.
      const unsigned sum = unreduced[32 + i] + L[i] + carry;
      unreduced[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    EXPECT_EQ(ed25519_verify(s.pub, msg, unreduced), Ed25519Check::BadSignature);

    EXPECT_EQ(ed25519_verify(s.pub, msg, Bytes(sig.begin(), sig.end() - 1)), Ed25519Check::BadLength);
    Bytes longer = sig;
    longer.push_back(0);
    EXPECT_EQ(ed25519_verify(s.pub, msg, longer), Ed25519Check::BadLength);
  }
}

TEST(Ed25519, SmallOrderKeysAreNotRefused) {
  // A = the identity point; R = B and S = 1 satisfy [S]B = R + [k]A for every message.
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes sig = unhex("5866666666666666666666666666666666666666666666666666666666666666");
  // S is little-endian, so a 1 followed by 31 zero bytes is S = 1.
  sig.push_back(1);
  sig.resize(64, 0);
  EXPECT_EQ(ed25519_verify(identity, "any message", sig), Ed25519Check::Ok);
  EXPECT_EQ(ed25519_verify(identity, "another", sig), Ed25519Check::Ok);
}

TEST(Ed25519, KeysThatDoNotDecode) {
  Bytes sig(64, 0);
  struct Case {
    Bytes key;
    bool decodes;
  };
  auto y = [](std::uint8_t v, bool odd = false) {
    Bytes k(32, 0);
    k[0] = v;
    // The top bit of the last byte holds the sign of x; the other 255 bits hold y.
    if (odd) k[31] |= 0x80;
    return k;
  };
  Bytes above_p(32, 0xff);
  above_p[31] = 0x7f;  // y = 2^255 - 1 >= p
  const Case cases[] = {
      {y(2), false}, {y(7), false}, {y(3), true}, {y(9), true},
      {y(1), true},                // identity, x = 0
      {y(1, true), false},         // x = 0 with the sign bit set
      {above_p, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ed25519_point_decodes(c.key), c.decodes) << int(c.key[0]);
    if (!c.decodes) {
      EXPECT_EQ(ed25519_verify(c.key, "m", sig), Ed25519Check::BadKey);
    }
  }
  // A key of the wrong length counts as BadKey; BadLength is what a signature of the wrong length
  // gets.
  EXPECT_EQ(ed25519_verify(Bytes(31, 0), "m", sig), Ed25519Check::BadKey);
}

}  // namespace
}  // namespace zu::crypto
