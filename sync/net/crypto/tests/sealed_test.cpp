/*
 * Exercises symmetric sealed blobs, boxes sealed to an X25519 key, Ed25519 signature checks, the
 * stored-key wrapper and the 32-byte random source. A blob is a 24-byte nonce, the ciphertext and
 * a 16-byte tag; a box puts a 32-byte ephemeral public key in front of such a blob, whose key is
 * derived from the X25519 shared secret. Round trips alone could hide an error made on both sides,
 * so the formats are also compared with libsodium, a published vector and a Python build. Failure
 * cases match the exact error text, so changing a message or the order of checks breaks them.
 */
#include "zu/net/sealed.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "xchacha.hpp"
#include "zu/encoding.hpp"
#include "zu/testing/process.hpp"

namespace zu::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_text(const SecretBytes& b) { return std::string(as_view(b)); }
Bytes unhex(std::string_view h) { return hex_decode(h).value(); }

// Gives 32 consecutive byte values, wrapping at 256: fixed_key(1) is 1 to 32. Since the bytes all
// differ, a swapped or shifted byte changes the result.
std::array<std::uint8_t, 32> fixed_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

struct BoxKeys {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> public_key{};
};
// The public key is the secret times the curve's base point. Any 32 bytes serve as the secret,
// because X25519 clamps the scalar during the multiplication.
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
    // The overhead is 24 bytes of nonce plus 16 of tag, so 1000 bytes become 1040 and an empty
    // message becomes 40. The associated data is authenticated but not stored, so it adds nothing
    // and the opener must supply it again.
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
  // Key, message and associated data are equal, so only the nonce can make the blobs differ.
  // Reusing a nonce under one key would repeat the keystream and expose the XOR of two messages.
  EXPECT_NE(*a, *b);
}

TEST(SealedBlob, Failures) {
  const auto key = fixed_key(1);
  auto blob = seal_xchacha_blob(key, bytes_of("payload"), bytes_of("ad")).value();

  // 39 is one byte less than a nonce and a tag need, so the length test answers before any
  // decryption.
  EXPECT_EQ(open_xchacha_blob(key, Bytes(39, 0), {}).error().text(), "cifrado corto");
  // 40 bytes pass the length test and fail to authenticate.
  EXPECT_EQ(open_xchacha_blob(key, Bytes(40, 0), {}).error().text(), "no se pudo descifrar");

  EXPECT_EQ(open_xchacha_blob(fixed_key(2), blob, bytes_of("ad")).error().text(), "no se pudo descifrar");
  EXPECT_EQ(open_xchacha_blob(key, blob, bytes_of("ae")).error().text(), "no se pudo descifrar");
  EXPECT_EQ(open_xchacha_blob(key, blob, {}).error().text(), "no se pudo descifrar");
  // These offsets hit the nonce, the first ciphertext byte and the last tag byte. With the 7-byte
  // payload the blob has 47 bytes, so they are 0, 24 and 46.
  for (std::size_t i : {std::size_t{0}, std::size_t{24}, blob.size() - 1}) {
    Bytes altered = blob;
    altered[i] ^= 1;
    EXPECT_EQ(open_xchacha_blob(key, altered, bytes_of("ad")).error().text(), "no se pudo descifrar") << i;
  }
}

// Our seal against libsodium's XChaCha20-Poly1305 under one nonce, both ways,
// for lengths around the 16- and 64-byte block edges and one past a MiB.
TEST(SealedBlob, MatchesLibsodiumBothWays) {
  const auto key = fixed_key(5);
  std::array<std::uint8_t, 24> nonce{};
  // Gives 24 distinct bytes. XChaCha20 feeds the first 16 to HChaCha20 to derive a subkey and the
  // last 8 to the inner cipher's nonce, so mixing up the two parts would change the output.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xC0 + 7 * i);
  for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 4095u, 4096u, (1u << 20) + 3}) {
    for (const Bytes& aad : {Bytes{}, to_bytes("zusync chunk|abc")}) {
      const std::string what = std::to_string(len) + (aad.empty() ? " without" : " with") + " aad";
      Bytes plain(len);
      for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + len);

      Bytes ours(len + kBlobTagBytes);
      // xchacha_seal takes the nonce from the caller, which makes its output comparable byte for
      // byte. It writes only ciphertext and tag; the nonce is put in front by hand further down.
      ASSERT_TRUE(detail::xchacha_seal(key, nonce, plain, aad, ours)) << what;
      Bytes theirs(len + kBlobTagBytes);
      unsigned long long n = 0;
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &n, plain.data(), len, aad.data(),
                                                           aad.size(), nullptr, nonce.data(), key.data()),
                0)
          << what;
      EXPECT_EQ(ours, theirs) << what;

      Bytes back(len + 1);  // one spare byte: a length mistake shows
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(back.data(), &n, nullptr, ours.data(), ours.size(),
                                                           aad.data(), aad.size(), nonce.data(), key.data()),
                0)
          << what;
      EXPECT_EQ(n, len) << what;
      back.resize(len);
      EXPECT_EQ(back, plain) << what;

      Bytes blob(nonce.begin(), nonce.end());
      blob.insert(blob.end(), theirs.begin(), theirs.end());
      // The 0xEE filling makes bytes that the call fails to write show up in the comparison.
      Bytes opened(len, 0xEE);
      ASSERT_TRUE(open_xchacha_blob_into(key, blob, aad, opened)) << what;
      EXPECT_EQ(opened, plain) << what;
      auto owned = open_xchacha_blob(key, blob, aad);
      ASSERT_TRUE(owned) << what;
      EXPECT_EQ(Bytes(owned->begin(), owned->end()), plain) << what;
    }
  }
}

// Any altered byte is refused, and the caller's buffer holds none of what the
// forgery decrypted to.
TEST(SealedBlob, AlteredBlobIsRefusedAndOutputWiped) {
  const auto key = fixed_key(5);
  const Bytes plain(100, 0x61);
  const Bytes aad = to_bytes("zusync chunk|abc");
  const Bytes blob = seal_xchacha_blob(key, plain, aad).value();
  struct Case {
    const char* what;
    std::size_t blob_byte;  // flipped in the blob, unless npos
    std::size_t aad_byte;   // flipped in the aad, unless npos
  };
  constexpr auto none = std::string_view::npos;
  // Offsets follow the layout of this 140-byte blob: nonce 0 to 23, ciphertext 24 to 123, tag 124
  // to 139. The nonce gets two cases because bytes 0 to 15 go into the subkey and bytes 16 to 23
  // into the inner nonce.
  const Case cases[] = {
      {"nonce, HChaCha20 part", 3, none},      {"nonce, IETF part", 20, none},
      {"ciphertext first", 24, none},          {"ciphertext last", 24 + 99, none},
      {"tag first", blob.size() - 16, none},   {"tag last", blob.size() - 1, none},
      {"aad first", none, 0},                  {"aad last", none, aad.size() - 1},
  };
  for (const auto& c : cases) {
    Bytes b = blob, a = aad;
    if (c.blob_byte != none) b[c.blob_byte] ^= 0x10;
    if (c.aad_byte != none) a[c.aad_byte] ^= 0x10;
    Bytes out(plain.size(), 0xEE);
    auto r = open_xchacha_blob_into(key, b, a, out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), "no se pudo descifrar") << c.what;
    // The buffer went in as 0xEE and must come back all zero: leaving it untouched would fail here
    // just as leaving decrypted bytes would.
    EXPECT_EQ(out, Bytes(plain.size(), 0)) << c.what;
    EXPECT_EQ(open_xchacha_blob(key, b, a).error().text(), "no se pudo descifrar") << c.what;
  }
  Bytes out(plain.size(), 0xEE);
  EXPECT_EQ(open_xchacha_blob_into(fixed_key(6), blob, aad, out).error().text(), "no se pudo descifrar");
  EXPECT_EQ(out, Bytes(plain.size(), 0));

  // The output must have exactly the plaintext's size. This blob holds 100 bytes, so a buffer of
  // 101 is refused even though the text would fit.
  Bytes wrong(plain.size() + 1);
  EXPECT_EQ(open_xchacha_blob_into(key, blob, aad, wrong).error().text(), "salida de descifrado de tamaño erróneo");
  Bytes none_out;
  EXPECT_EQ(open_xchacha_blob_into(key, Bytes(39, 0), {}, none_out).error().text(), "cifrado corto");
}

// draft-irtf-cfrg-xchacha-03, A.3.1.
TEST(SealedBlob, DraftTestVector) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const Bytes nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = to_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  // The first four rows are the 114 ciphertext bytes (32 + 32 + 32 + 18), and the last row is the
  // 16-byte tag.
  const Bytes expected = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");

  Bytes sealed(plain.size() + kBlobTagBytes);
  ASSERT_TRUE(detail::xchacha_seal(key, std::span<const std::uint8_t, 24>(nonce.data(), 24), plain, aad, sealed));
  EXPECT_EQ(hex_encode(sealed), hex_encode(expected));

  Bytes blob = nonce;
  blob.insert(blob.end(), expected.begin(), expected.end());
  Bytes opened(plain.size());
  ASSERT_TRUE(open_xchacha_blob_into(key, blob, aad, opened));
  EXPECT_EQ(opened, plain);
}

TEST(SealedBox, SizesAndRoundTrip) {
  const auto rcpt = box_keys(7);
  for (std::size_t len : {0u, 32u, 300u}) {
    const Bytes plain(len, 0x5A);
    auto box = seal_box_to_key(rcpt.public_key, plain, bytes_of("zusync keys|g|fp"));
    ASSERT_TRUE(box) << len;
    // The overhead is 32 bytes of ephemeral key, 24 of nonce and 16 of tag, so a 32-byte key share
    // makes a 104-byte box.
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
  // Only the first 32 bytes are compared, because a fresh nonce alone would already make the whole
  // boxes differ.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 32), Bytes(b.begin(), b.begin() + 32));
}

TEST(SealedBox, Failures) {
  const auto rcpt = box_keys(7);
  const auto other = box_keys(9);
  auto box = seal_box_to_key(rcpt.public_key, bytes_of("share"), bytes_of("ad")).value();

  // 32 bytes hold just the ephemeral key and fail the box's own length test. With 33 there is one
  // byte left after the key, and the refusal is the one for a short blob.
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
  // X25519 scalars are clamped to multiples of 8, so a small-order point gives an all-zero shared
  // secret whatever the sender's key. Anyone could then derive the box key, hence an error and no
  // box.
  EXPECT_EQ(seal_box_to_key(one, bytes_of("x"), {}).error().text(), "llave X25519 no válida");
}

// The box layout checked against an independent build of the same recipe from
// Debian's PyNaCl (X25519) and python3-cryptography (HKDF, XChaCha via NaCl).
TEST(SealedBox, PythonOracleOpensOursAndSealsForUs) {
  const auto rcpt = box_keys(3);
  auto box = seal_box_to_key(rcpt.public_key, bytes_of("hola grupo"), bytes_of("zusync keys|G|F")).value();
  // The box key is HKDF-SHA256 over the shared secret, with ephemeral key then recipient key as
  // salt and a fixed label as info. The script opens our box by slicing it at 32 and 56, then
  // seals its own from a fixed ephemeral secret and prints it as hex on a second line. Any change
  // to the label, salt order or layout must be made on both sides.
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
  // The length leaves out the first line, its newline and the newline that print adds at the end.
  // With "hola grupo", nl is 10, so the hex starts at 11 and runs for size - 12 characters.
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
  // The two public keys are not interchangeable: swapping them under the same shared secret must
  // give another key.
  EXPECT_NE(k1, k2);
}

// SetUp runs before each test and signs msg with a key pair made from a fixed seed. Ed25519
// signing is deterministic, so the tests start from the same valid key, message and signature and
// alter one of them at a time.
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

  // resize cuts the valid signature or pads it with a zero, so the 65-byte case is a good
  // signature with one byte too many, which must not be accepted by ignoring the tail.
  for (std::size_t len : {0u, 63u, 65u}) {
    Bytes s(sig.begin(), sig.end());
    s.resize(len, 0);
    EXPECT_EQ(verify_ed25519_signature(pub, msg, s).error().text(), "firma de longitud errónea") << len;
  }

  // y = 2 is not on the curve; the key is judged before the signature length.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  EXPECT_EQ(verify_ed25519_signature(not_a_point, msg, sig).error().text(), "llave pública no válida");
  // Key and signature length are both wrong here, and the key's error must win.
  EXPECT_EQ(verify_ed25519_signature(not_a_point, msg, Bytes(63)).error().text(), "llave pública no válida");
  EXPECT_EQ(verify_ed25519_signature(Bytes(31, 0), msg, sig).error().text(), "llave pública no válida");
}

TEST(KeyFile, WrapAndUnwrap) {
  const Bytes key = to_bytes("pkcs8 document");
  SecretBytes file = wrap_stored_key(key);
  // The explicit length of 19 (4 for the mark, 1 for the format byte, 14 for the key) is needed
  // because a plain literal would end at the embedded zero.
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
  // The byte after "ZuDK" selects the format: 0 means the key follows as is, 1 means protected,
  // and other values are reported in decimal as unknown. A file without the full mark and a format
  // byte comes back unchanged, so "ZuDK" alone is a raw key, and the mark is case-sensitive. "abc"
  // is a separate literal after \x01 and \x02 because those letters are hex digits and would be
  // read into the escape.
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
    // An empty error text marks a case that must unwrap, so an empty key is still a success, as
    // with the bare 5-byte header.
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
  // Two independent 32-byte draws agree with probability 2^-256, so equality here means the source
  // repeats itself.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zu::net
