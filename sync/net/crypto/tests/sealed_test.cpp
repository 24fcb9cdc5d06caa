#include "zu/net/sealed.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "zu/encoding.hpp"
#include "zu/testing/process.hpp"

namespace zu::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_text(const SecretBytes& b) { return std::string(as_view(b)); }
Bytes unhex(std::string_view h) { return hex_decode(h).value(); }

std::array<std::uint8_t, 32> fixed_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

struct BoxKeys {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> public_key{};
};
BoxKeys box_keys(std::uint8_t seed) {
  BoxKeys k;
  k.secret = fixed_key(seed);
  crypto_scalarmult_curve25519_base(k.public_key.data(), k.secret.data());
  return k;
}

TEST(SealedBlob, SizesAndRoundTrip) {
  const auto key = fixed_key(1);
  for (std::size_t len : {0u, 1u, 15u, 16u, 1000u}) {
    const Bytes plain(len, 0xAB);
    auto blob = seal_xchacha_blob(key, plain, bytes_of("ad"));
    ASSERT_TRUE(blob) << len;
    EXPECT_EQ(blob->size(), len + 40);
    auto opened = open_xchacha_blob(key, *blob, bytes_of("ad"));
    ASSERT_TRUE(opened) << len;
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
  }
}

TEST(SealedBlob, FreshNonceEachSeal) {
  const auto key = fixed_key(1);
  auto a = seal_xchacha_blob(key, bytes_of("same"), {});
  auto b = seal_xchacha_blob(key, bytes_of("same"), {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(SealedBlob, Failures) {
  const auto key = fixed_key(1);
  auto blob = seal_xchacha_blob(key, bytes_of("payload"), bytes_of("ad")).value();

  EXPECT_EQ(open_xchacha_blob(key, Bytes(39, 0), {}).error().text(), "cifrado corto");
  // 40 bytes pass the length test and fail to authenticate.
  EXPECT_EQ(open_xchacha_blob(key, Bytes(40, 0), {}).error().text(), "no se pudo descifrar");

  EXPECT_EQ(open_xchacha_blob(fixed_key(2), blob, bytes_of("ad")).error().text(), "no se pudo descifrar");
  EXPECT_EQ(open_xchacha_blob(key, blob, bytes_of("ae")).error().text(), "no se pudo descifrar");
  EXPECT_EQ(open_xchacha_blob(key, blob, {}).error().text(), "no se pudo descifrar");
  for (std::size_t i : {std::size_t{0}, std::size_t{24}, blob.size() - 1}) {
    Bytes altered = blob;
    altered[i] ^= 1;
    EXPECT_EQ(open_xchacha_blob(key, altered, bytes_of("ad")).error().text(), "no se pudo descifrar") << i;
  }
}

TEST(SealedBox, SizesAndRoundTrip) {
  const auto rcpt = box_keys(7);
  for (std::size_t len : {0u, 32u, 300u}) {
    const Bytes plain(len, 0x5A);
    auto box = seal_box_to_key(rcpt.public_key, plain, bytes_of("zusync keys|g|fp"));
    ASSERT_TRUE(box) << len;
    EXPECT_EQ(box->size(), len + 72);
    auto opened = open_sealed_box(rcpt.secret, *box, bytes_of("zusync keys|g|fp"));
    ASSERT_TRUE(opened) << len;
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
  }
}

TEST(SealedBox, FreshEphemeralKeyEachSeal) {
  const auto rcpt = box_keys(7);
  auto a = seal_box_to_key(rcpt.public_key, bytes_of("same"), {}).value();
  auto b = seal_box_to_key(rcpt.public_key, bytes_of("same"), {}).value();
  EXPECT_NE(Bytes(a.begin(), a.begin() + 32), Bytes(b.begin(), b.begin() + 32));
}

TEST(SealedBox, Failures) {
  const auto rcpt = box_keys(7);
  const auto other = box_keys(9);
  auto box = seal_box_to_key(rcpt.public_key, bytes_of("share"), bytes_of("ad")).value();

  EXPECT_EQ(open_sealed_box(rcpt.secret, Bytes(32, 1), {}).error().text(), "sobre corto");
  EXPECT_EQ(open_sealed_box(rcpt.secret, Bytes(33, 1), {}).error().text(), "cifrado corto");
  EXPECT_EQ(open_sealed_box(other.secret, box, bytes_of("ad")).error().text(), "no se pudo descifrar");
  EXPECT_EQ(open_sealed_box(rcpt.secret, box, bytes_of("aD")).error().text(), "no se pudo descifrar");
  Bytes altered = box;
  altered[0] ^= 0x40;  // the ephemeral key
  EXPECT_EQ(open_sealed_box(rcpt.secret, altered, bytes_of("ad")).error().text(), "no se pudo descifrar");

  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(seal_box_to_key(zero, bytes_of("x"), {}).error().text(), "llave X25519 no válida");
  // Another small-order point: the curve point of order 8 with u = 1.
  std::array<std::uint8_t, 32> one{};
  one[0] = 1;
  EXPECT_EQ(seal_box_to_key(one, bytes_of("x"), {}).error().text(), "llave X25519 no válida");
}

// The box layout checked against an independent build of the same recipe from
// Debian's PyNaCl (X25519) and python3-cryptography (HKDF, XChaCha via NaCl).
TEST(SealedBox, PythonOracleOpensOursAndSealsForUs) {
  const auto rcpt = box_keys(3);
  auto box = seal_box_to_key(rcpt.public_key, bytes_of("hola grupo"), bytes_of("zusync keys|G|F")).value();
  const std::string script = R"(
import sys
from nacl import bindings as b
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
def box_key(shared, eph, rcpt):
    return HKDF(hashes.SHA256(), 32, eph + rcpt, b"veltrano sealed box v1").derive(shared)
secret = bytes.fromhex(sys.argv[1]); box = bytes.fromhex(sys.argv[2]); ad = b"zusync keys|G|F"
own = b.crypto_scalarmult_base(secret)
eph = box[:32]
k = box_key(b.crypto_scalarmult(secret, eph), eph, own)
plain = b.crypto_aead_xchacha20poly1305_ietf_decrypt(box[56:], ad, box[32:56], k)
print(plain.decode())
esec = bytes(range(100, 132)); epub = b.crypto_scalarmult_base(esec); nonce = bytes(24)
k2 = box_key(b.crypto_scalarmult(esec, own), epub, own)
print((epub + nonce + b.crypto_aead_xchacha20poly1305_ietf_encrypt(b"desde python", ad, nonce, k2)).hex())
)";
  auto r = testing::run_process({"/usr/bin/python3", "-c", script, hex_encode(rcpt.secret), hex_encode(box)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.out.substr(0, nl), "hola grupo");
  const Bytes theirs = unhex(r.out.substr(nl + 1, r.out.size() - nl - 2));
  auto opened = open_sealed_box(rcpt.secret, theirs, bytes_of("zusync keys|G|F"));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(to_text(*opened), "desde python");
}

TEST(SealedBoxKey, IsHkdfOverEphemeralThenRecipient) {
  const auto shared = fixed_key(0), eph = fixed_key(32), rcpt = fixed_key(64);
  auto k1 = sealed_box_key(shared, eph, rcpt).value();
  auto k2 = sealed_box_key(shared, rcpt, eph).value();
  EXPECT_EQ(k1.size(), 32u);
  EXPECT_NE(k1, k2);
}

class Ed25519Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto seed = fixed_key(11);
    crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  }
  std::array<std::uint8_t, 32> pub{};
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 64> sig{};
  Bytes msg = to_bytes("zusync group v1|{\"t\":\"genesis\"}");
};

TEST_F(Ed25519Fixture, VerifyOutcomes) {
  EXPECT_TRUE(verify_ed25519_signature(pub, msg, sig));

  Bytes other_msg = msg;
  other_msg.back() ^= 1;
  EXPECT_EQ(verify_ed25519_signature(pub, other_msg, sig).error().text(), "firma no válida");
  auto bad_sig = sig;
  bad_sig[5] ^= 1;
  EXPECT_EQ(verify_ed25519_signature(pub, msg, bad_sig).error().text(), "firma no válida");

  for (std::size_t len : {0u, 63u, 65u}) {
    Bytes s(sig.begin(), sig.end());
    s.resize(len, 0);
    EXPECT_EQ(verify_ed25519_signature(pub, msg, s).error().text(), "firma de longitud errónea") << len;
  }

  // y = 2 is not on the curve; the key is judged before the signature length.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  EXPECT_EQ(verify_ed25519_signature(not_a_point, msg, sig).error().text(), "llave pública no válida");
  EXPECT_EQ(verify_ed25519_signature(not_a_point, msg, Bytes(63)).error().text(), "llave pública no válida");
  EXPECT_EQ(verify_ed25519_signature(Bytes(31, 0), msg, sig).error().text(), "llave pública no válida");
}

TEST(KeyFile, WrapAndUnwrap) {
  const Bytes key = to_bytes("pkcs8 document");
  SecretBytes file = wrap_stored_key(key);
  EXPECT_EQ(to_text(file), std::string("ZuDK\0pkcs8 document", 19));
  auto back = unwrap_stored_key(Bytes(file.begin(), file.end()));
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), key);
}

TEST(KeyFile, Table) {
  struct Case {
    std::string file;
    std::string key;    // when it unwraps
    std::string error;  // when it does not
  };
  const Case cases[] = {
      {std::string("ZuDK\0", 5), "", ""},
      {"ZuDK", "ZuDK", ""},
      {"ZuD", "ZuD", ""},
      {"", "", ""},
      {"raw key bytes", "raw key bytes", ""},
      {std::string("ZuDk\0abc", 8), std::string("ZuDk\0abc", 8), ""},
      {std::string("ZuDK\0abc", 8), "abc", ""},
      {"ZuDK\x01" "abc", "", "la llave está protegida y no hay protector registrado"},
      {"ZuDK\x01", "", "la llave está protegida y no hay protector registrado"},
      {"ZuDK\x02" "abc", "", "formato de llave desconocido 2"},
      {"ZuDK\xff", "", "formato de llave desconocido 255"},
  };
  for (const auto& c : cases) {
    auto r = unwrap_stored_key(to_bytes(c.file));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << hex_encode(c.file);
      EXPECT_EQ(to_text(*r), c.key) << hex_encode(c.file);
    } else {
      ASSERT_FALSE(r) << hex_encode(c.file);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(RandomBytes32, Length) {
  auto a = random_bytes_32(), b = random_bytes_32();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zu::net
