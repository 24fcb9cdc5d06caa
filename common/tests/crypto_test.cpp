/*
 * Checks SHA-256, SHA-512, HMAC-SHA256, HKDF-SHA256 and the constant-time comparison against
 * published vectors and against OpenSSL. Small helpers build the byte strings, and most results
 * are compared as hex so that a mismatch prints readably. The streaming hash is held to the
 * one-shot results, while HMAC and HKDF are also run beside OpenSSL on pseudo-random inputs from
 * fixed seeds. The tests share only constant data, so they can run in any order.
 */
#include "zu/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zu/encoding.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace crypto = zu::crypto;

Bytes unhex(std::string_view hex) { return zu::hex_decode(hex).value(); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
Bytes counting(std::uint8_t from, std::uint8_t to_inclusive) {
  Bytes out;
  // The counter is an int because a byte would wrap from 0xff to 0 and the loop would never end;
  // the second HKDF case counts up to 0xff.
  for (int b = from; b <= to_inclusive; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
std::string hex(std::span<const std::uint8_t> b) { return zu::hex_encode(b); }

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  // The standard does not allow a byte type as the distribution's result, so it draws ints from 0
  // to 255 and narrows them.
  std::uniform_int_distribution<int> dist(0, 255);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(dist(rng));
  return out;
}

// Must stay above the digest table, which copies both messages when it is initialised; within one
// file that happens in order of definition.
const std::string kMsg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kMsg896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// FIPS 180-2 examples, plus the empty message.
struct DigestVector {
  // An owning string, since the million-byte message is built at run time.
  std::string message;
  std::string_view sha256;
  std::string_view sha512;
};
const DigestVector kDigestVectors[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {kMsg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {kMsg896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(Sha, Fips180Vectors) {
  for (const auto& v : kDigestVectors) {
    SCOPED_TRACE(v.message.substr(0, 16) + " (" + std::to_string(v.message.size()) + " bytes)");
    EXPECT_EQ(hex(crypto::sha256(v.message)), v.sha256);
    // The temporary vector lives until the end of the full expression, so the span stays valid
    // during the call.
    EXPECT_EQ(hex(crypto::sha256(std::span<const std::uint8_t>(bytes_of(v.message)))), v.sha256);
    EXPECT_EQ(hex(crypto::sha512(v.message)), v.sha512);
    EXPECT_EQ(hex(crypto::sha512(std::span<const std::uint8_t>(bytes_of(v.message)))), v.sha512);
  }
}

TEST(Sha256Stream, MillionAInUnevenChunks) {
  // Chunk sizes that straddle the 64-byte block in every way.
  const std::size_t chunks[] = {1, 63, 64, 65, 127, 0, 1000, 3, 4096};
  // As long as the largest chunk, so any chunk can be taken from its start.
  const std::string a(4096, 'a');
  crypto::Sha256 h;
  std::size_t left = 1000000;
  // One round of the nine sizes feeds 5,419 bytes. After 184 rounds 2,904 bytes are left; the next
  // eight sizes take 1,323, and the final 4,096 is cut to the remaining 1,581. The zero-size chunk
  // leaves the count as it was, but the index still moves on, so the loop ends.
  for (std::size_t i = 0; left > 0; ++i) {
    std::size_t n = std::min(chunks[i % std::size(chunks)], left);
    // Alternates the two overloads. Nine sizes is an odd number, so each size meets the other
    // overload in the next round.
    if (i % 2 == 0) {
      h.update(std::string_view(a).substr(0, n));
    } else {
      h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.data()), n));
    }
    left -= n;
  }
  EXPECT_EQ(hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Stream, EverySplitMatchesOneShot) {
  const auto want = crypto::sha256(kMsg896);
  // The message has 112 bytes. Cuts at 0 and 112 make one half empty, and the cut at 64 falls on
  // the block boundary.
  for (std::size_t cut = 0; cut <= kMsg896.size(); ++cut) {
    crypto::Sha256 h;
    h.update(std::string_view(kMsg896).substr(0, cut));
    h.update(std::string_view(kMsg896).substr(cut));
    EXPECT_EQ(h.finish(), want) << "cut at " << cut;
  }
}

TEST(Sha256Stream, FinishStartsOverAndMovesCarryState) {
  crypto::Sha256 h;
  h.update("abc");
  EXPECT_EQ(h.finish(), crypto::sha256("abc"));
  EXPECT_EQ(h.finish(), crypto::sha256(""));  // nothing carried over
  h.update("ab");
  // Two bytes are less than a block, so the move has to carry pending input along with the hash
  // state.
  crypto::Sha256 moved(std::move(h));
  moved.update("c");
  EXPECT_EQ(moved.finish(), crypto::sha256("abc"));

  crypto::Sha256 other;
  other.update("ab");
  crypto::Sha256 target;
  // Move assignment must replace what the target has already absorbed, or the digest would cover
  // "junk" too.
  target.update("junk");
  target = std::move(other);
  target.update("c");
  EXPECT_EQ(target.finish(), crypto::sha256("abc"));
}

TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    int number;
    Bytes key;
    Bytes data;
    std::string_view mac;  // a prefix for the truncated case 5
  };
  const Case cases[] = {
      {1, repeat(0x0b, 20), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, counting(0x01, 0x19), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, repeat(0x0c, 20), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, repeat(0xaa, 131), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, repeat(0xaa, 131),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("RFC 4231 case " + std::to_string(c.number));
    // Case 5 lists 32 hex digits, half of the 64 computed, so the result is cut to the listed
    // length before comparing.
    EXPECT_EQ(hex(crypto::hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
  }
}

TEST(Hmac, EmptyKeyAndData) {
  EXPECT_EQ(hex(crypto::hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hmac, MatchesOpenSslForKeysAroundTheBlockSize) {
  std::mt19937 rng(4231);
  const Bytes data = random_bytes(rng, 100);
  // HMAC pads keys of up to 64 bytes with zeros and hashes longer ones first, so the range covers
  // both paths and the step from 64 to 65.
  for (std::size_t n = 0; n <= 130; ++n) {
    const Bytes key = random_bytes(rng, n);
    std::uint8_t want[32];
    unsigned int len = 0;
    // An empty vector's data() may be null. A real address with length 0 tells OpenSSL plainly
    // that the key is empty.
    static const std::uint8_t kNone = 0;
    ASSERT_NE(HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
                   data.data(), data.size(), want, &len),
              nullptr);
    EXPECT_EQ(hex(crypto::hmac_sha256(key, data)), hex(want)) << "key length " << n;
  }
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    int number;
    Bytes ikm, salt, info;
    std::size_t length;
    std::string_view okm;
  };
  // Output comes in 32-byte blocks: 42 bytes need a second block cut to 10, and 82 need a third
  // cut to 18.
  const Case cases[] = {
      {1, repeat(0x0b, 22), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {2, counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {3, repeat(0x0b, 22), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("RFC 5869 case " + std::to_string(c.number));
    zu::SecretBytes okm = crypto::hkdf_sha256(c.ikm, c.salt, c.info, c.length);
    EXPECT_EQ(hex(okm), c.okm);
  }
}

// The salt is the HMAC key of the extract step, and HMAC pads a short key with zeros to 64 bytes,
// so no bytes and 32 zero bytes give the same key.
TEST(Hkdf, EmptySaltIsHashLenZeros) {
  const Bytes ikm = repeat(0x0b, 22);
  const Bytes zeros(32, 0);
  EXPECT_EQ(hex(crypto::hkdf_sha256(ikm, {}, {}, 42)), hex(crypto::hkdf_sha256(ikm, zeros, {}, 42)));
}

TEST(Hkdf, ShorterOutputIsAPrefixOfLonger) {
  const Bytes ikm = unhex("000102030405060708090a0b0c0d0e0f");
  const Bytes info = bytes_of("zu test");
  // 8,160 is 255 blocks of 32 bytes, the most HKDF can give because its block counter is a single
  // byte starting at 1.
  const zu::SecretBytes full = crypto::hkdf_sha256(ikm, {}, info, 8160);
  ASSERT_EQ(full.size(), 8160u);
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 1000u, 8159u}) {
    zu::SecretBytes part = crypto::hkdf_sha256(ikm, {}, info, n);
    // Must hold before the comparison, which reads as many bytes from the full output as the part
    // has.
    ASSERT_EQ(part.size(), n);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin())) << n;
  }
}

// OpenSSL's own HKDF as a second opinion over many lengths and inputs.
Bytes openssl_hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // A writable array, as the parameter constructor takes a non-const char pointer; the length 0
  // passed with it means the string's own length is used.
  char digest[] = "SHA256";
  // The parameters only point at the caller's buffers, which must outlive the derive call. The
  // const_casts satisfy the constructor's signature; these are inputs.
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size())};
  // An empty salt is left out altogether, which HKDF treats as 32 zero bytes.
  if (!salt.empty())
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()));
  if (!info.empty())
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()));
  // OpenSSL finds the end of the array by this marker, so it has to come last, after the optional
  // entries.
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // Checked after both objects are freed. ASSERT_EQ cannot be used here, as it returns no value
  // from the function.
  EXPECT_EQ(ok, 1);
  return out;
}

TEST(Hkdf, MatchesOpenSslKdf) {
  std::mt19937 rng(5869);
  for (int i = 0; i < 60; ++i) {
    const Bytes ikm = random_bytes(rng, 1 + i % 70);
    // Every third round has no salt and every fifth no info, so round 0 and every fifteenth after
    // it have neither.
    const Bytes salt = random_bytes(rng, i % 3 == 0 ? 0 : i % 90);
    const Bytes info = random_bytes(rng, i % 5 == 0 ? 0 : i % 50);
    // Spreads the lengths over 1 to 300: round 8 asks for 1 + 296 = 297 bytes, and round 9 wraps
    // to 1 + 33 = 34.
    const std::size_t length = 1 + (static_cast<std::size_t>(i) * 37) % 300;
    EXPECT_EQ(hex(crypto::hkdf_sha256(ikm, salt, info, length)),
              hex(openssl_hkdf(ikm, salt, info, length)))
        << "round " << i;
  }
}

TEST(HkdfDeathTest, LengthOver8160Stops) {
  const Bytes ikm = repeat(0x0b, 22);
  // The limit itself is still allowed; one byte more would need a 256th block.
  EXPECT_EQ(crypto::hkdf_sha256(ikm, {}, {}, 8160).size(), 8160u);
  // The call runs in a child process, which must die with "8160" in its standard error output.
  EXPECT_DEATH(crypto::hkdf_sha256(ikm, {}, {}, 8161), "8160");
}

TEST(ConstantTimeEqual, Table) {
  const Bytes base = unhex("00112233445566778899aabbccddeeff");
  auto flip = [&](std::size_t i) {
    Bytes b = base;
    // Flips the lowest bit alone, the smallest difference a byte can have.
    b[i] ^= 0x01;
    return b;
  };
  struct Case {
    std::string_view name;
    Bytes a, b;
    bool equal;
  };
  const Case cases[] = {
      {"equal", base, base, true},
      {"first byte differs", base, flip(0), false},
      {"last byte differs", base, flip(base.size() - 1), false},
      {"shorter", base, Bytes(base.begin(), base.end() - 1), false},
      {"longer", base, [&] { Bytes b = base; b.push_back(0); return b; }(), false},
      {"one empty", base, {}, false},
      {"both empty", {}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::constant_time_equal(c.a, c.b), c.equal) << c.name;
    // Both orders are tried, so that a shorter first argument is covered as well as a shorter
    // second one.
    EXPECT_EQ(crypto::constant_time_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

}  // namespace
