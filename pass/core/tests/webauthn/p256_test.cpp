/*
 * Checks the P-256 code against two outside references: the RFC 6979 vectors for key derivation
 * and signing, and OpenSSL for the byte layouts and for verifying a signature. The signing tests
 * use fixed scalars and so repeat exactly, while the layout comparison draws fresh ones. Small
 * helpers turn hex and text into the tested types; others rebuild a key inside OpenSSL and return
 * its DER form. Several refusal checks take a valid key or encoding and change one part of it.
 */
#include "webauthn/p256.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <string>

#include "zu/encoding.hpp"

namespace zu::pass::p256 {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) { return hex_decode(s).value(); }

// Copies from the front, so the string must hold all 64 hex digits: a shorter one would fill the
// leading bytes and mean another number. That is why the scalar 2 below is written with its zeros.
Scalar scalar(std::string_view s) {
  Scalar out{};
  const auto b = hex(s);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 6979 appendix A.2.5.
constexpr std::string_view kRfcKey = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr std::string_view kRfcUx = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr std::string_view kRfcUy = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The group order n. Private scalars run from 1 to n - 1, so this is the first value above the
// range.
constexpr std::string_view kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(PasskeyRfc6979, AppendixA25Sha256) {
  const Scalar d = scalar(kRfcKey);
  const auto pub = public_key_of(d);
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex_encode(pub->x), kRfcUx);
  EXPECT_EQ(hex_encode(pub->y), kRfcUy);

  struct Row {
    const char* message;
    const char* r;
    const char* s;
  };
  const Row rows[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const auto sig = sign_rfc6979(d, bytes(row.message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex_encode(sig->r), row.r);
    // Compared as text, so s must keep its full width: for "test" it starts with 01, and dropping
    // the zero would fail here.
    EXPECT_EQ(hex_encode(sig->s), row.s);
  }
}

TEST(PasskeyRfc6979, InvalidScalarsAreRefused) {
  EXPECT_FALSE(sign_rfc6979(Scalar{}, bytes("x")));
  EXPECT_FALSE(sign_rfc6979(scalar(kOrder), bytes("x")));
  EXPECT_FALSE(public_key_of(Scalar{}));
  EXPECT_FALSE(valid_private_scalar(scalar(kOrder)));
  Scalar n_minus_1 = scalar(kOrder);
  // The order ends in byte 0x51, so lowering that byte to 0x50 needs no borrow and gives n - 1,
  // the largest valid scalar.
  n_minus_1[31] -= 1;
  EXPECT_TRUE(valid_private_scalar(n_minus_1));
  EXPECT_TRUE(sign_rfc6979(n_minus_1, bytes("x")));
  Scalar one{};
  one[31] = 1;
  EXPECT_TRUE(valid_private_scalar(one));
}

TEST(PasskeyRfc6979, SIsNotNormalised) {
  // A low-s rule would keep every s at most n/2; over 64 messages some s lie above.
  const Scalar d = scalar(kRfcKey);
  // n is odd, so this is n / 2 rounded down.
  const auto half = hex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
  int high = 0;
  for (int i = 0; i < 64; ++i) {
    const auto sig = sign_rfc6979(d, bytes("message " + std::to_string(i)));
    ASSERT_TRUE(sig);
    // Both sides are 32 big-endian bytes, so comparing them byte by byte is comparing the numbers.
    if (std::lexicographical_compare(half.begin(), half.end(), sig->s.begin(), sig->s.end())) ++high;
  }
  EXPECT_GT(high, 0);
  // Also rules out code that forces s into the upper half. Key, messages and nonces are
  // deterministic, so the count does not vary between runs.
  EXPECT_LT(high, 64);
}

// OpenSSL's own encoders as the oracle for our fixed layouts.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Imports the scalar and its point as an OpenSSL key pair. If the import yields no key the result
// is null, which the caller asserts against.
Pkey openssl_key(const Scalar& d, const PublicKey& pub) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* priv = BN_bin2bn(d.data(), 32, nullptr);
  // Uncompressed point: the tag 0x04, then x and y, 65 bytes in all.
  std::vector<std::uint8_t> point = {0x04};
  point.insert(point.end(), pub.x.begin(), pub.x.end());
  point.insert(point.end(), pub.y.begin(), pub.y.end());
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // The builder only points at priv and point until this call copies them, so both must live up to
  // here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(priv);
  return Pkey(key);
}

std::vector<std::uint8_t> openssl_pkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // Given a null der, OpenSSL allocates the buffer itself; it has to go back through OPENSSL_free
  // once copied.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

std::vector<std::uint8_t> openssl_spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

TEST(PasskeyKeyForms, FixedLayoutsMatchOpenSsl) {
  for (int i = 0; i < 8; ++i) {
    const SecretBytes d_bytes = generate_private_scalar();
    Scalar d{};
    std::copy(d_bytes.begin(), d_bytes.end(), d.begin());
    const auto pub = public_key_of(d);
    ASSERT_TRUE(pub);
    const SecretBytes pkcs8 = encode_pkcs8(d, *pub);
    const auto spki = encode_spki(*pub);
    // 36 bytes before the scalar, 32 of scalar, 6 up to the point's x, then 64 for x and y: 138.
    ASSERT_EQ(pkcs8.size(), 138u);
    ASSERT_EQ(spki.size(), 91u);
    const Pkey key = openssl_key(d, *pub);
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<std::uint8_t>(pkcs8.begin(), pkcs8.end()), openssl_pkcs8(key.get()));
    EXPECT_EQ(spki, openssl_spki(key.get()));
    const auto back = decode_pkcs8(pkcs8);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d_bytes);
  }
}

std::vector<std::uint8_t> der_of(EVP_PKEY* key) { return openssl_pkcs8(key); }

TEST(PasskeyKeyForms, DecodeAcceptsOtherP256FormsAndRefusesTheRest) {
  const Scalar d = scalar(kRfcKey);
  const PublicKey pub = *public_key_of(d);
  const SecretBytes ours = encode_pkcs8(d, pub);
  const std::vector<std::uint8_t> good(ours.begin(), ours.end());

  // Without the public key [1]: PrivateKeyInfo of 67 bytes.
  std::vector<std::uint8_t> bare = {0x30, 0x41, 0x02, 0x01, 0x00};
  // The algorithm identifier is 21 bytes at offset 6, after a 3-byte outer header and the 3-byte
  // version. The outer length 0x41 is 65: 3 of version, these 21 and the 41 that follow.
  bare.insert(bare.end(), good.begin() + 6, good.begin() + 6 + 21);
  const std::uint8_t inner[] = {0x04, 0x27, 0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
  bare.insert(bare.end(), std::begin(inner), std::end(inner));
  bare.insert(bare.end(), d.begin(), d.end());
  const auto from_bare = decode_pkcs8(bare);
  ASSERT_TRUE(from_bare);
  EXPECT_TRUE(std::equal(from_bare->begin(), from_bare->end(), d.begin()));

  // Our own layout with a point that is not the scalar's, or a scalar out of range.
  std::vector<std::uint8_t> wrong_point = good;
  const PublicKey other = *public_key_of(scalar("0000000000000000000000000000000000000000000000000000000000000002"));
  // x fills offsets 74 to 105 and y 106 to 137. The new point is a valid one, that of scalar 2, so
  // only a comparison with the scalar can expose it.
  std::copy(other.x.begin(), other.x.end(), wrong_point.begin() + 74);
  std::copy(other.y.begin(), other.y.end(), wrong_point.begin() + 106);
  EXPECT_FALSE(decode_pkcs8(wrong_point));
  const SecretBytes zero_scalar = encode_pkcs8(Scalar{}, pub);
  EXPECT_FALSE(decode_pkcs8(zero_scalar));
  const SecretBytes order_scalar = encode_pkcs8(scalar(kOrder), pub);
  EXPECT_FALSE(decode_pkcs8(order_scalar));
  // An unknown curve identifier in our layout is refused too.
  std::vector<std::uint8_t> other_curve = good;
  // Offset 26 is the last byte of the 21-byte algorithm identifier, where the curve identifier
  // ends. No length changes, so the DER structure stays well formed.
  other_curve[26] = 0x08;
  EXPECT_FALSE(decode_pkcs8(other_curve));

  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(decode_pkcs8(trailing));
  // Cuts inside x, after the whole scalar, so a complete scalar must not make up for a short
  // buffer.
  EXPECT_FALSE(decode_pkcs8(std::span(good).first(100)));
  EXPECT_FALSE(decode_pkcs8({}));
  EXPECT_FALSE(decode_pkcs8(encode_spki(pub)));

  // Other curves and key types.
  Pkey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  ASSERT_TRUE(p384);
  EXPECT_FALSE(decode_pkcs8(der_of(p384.get())));
  Pkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  EXPECT_FALSE(decode_pkcs8(der_of(ed.get())));
}

TEST(PasskeySignatures, DerFormVerifiesUnderOpenSsl) {
  const Scalar d = scalar(kRfcKey);
  const auto sig = sign_rfc6979(d, bytes("sample"));
  ASSERT_TRUE(sig);
  const auto der = signature_der(*sig);
  // Each integer takes at most 33 bytes, a zero leading when the top bit is set, plus 2 of header:
  // 2 + 2 * 35 = 72.
  EXPECT_LE(der.size(), 72u);
  EXPECT_EQ(der[0], 0x30);

  const auto spki = encode_spki(*public_key_of(d));
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = spki.data();
  Pkey pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  ASSERT_TRUE(pub);
  const auto verify = [&](std::string_view msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub.get());
    const int rc = EVP_DigestVerify(ctx, der.data(), der.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                    msg.size());
    EVP_MD_CTX_free(ctx);
    // Errors may come back as negative values, so only exactly 1 counts as verified.
    return rc == 1;
  };
  EXPECT_TRUE(verify("sample"));
  EXPECT_FALSE(verify("samplf"));
}

}  // namespace
}  // namespace zu::pass::p256
