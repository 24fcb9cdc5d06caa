// Known answers from the standards (RFC 5869, RFC 9106, the GCM specification's
// AES-256 cases) and the bounds of the key-derivation parameters.
#include "zu/pass/vault/crypto.hpp"

#include <gtest/gtest.h>

#include "zu/encoding.hpp"

namespace zu::pass {
namespace {

// Runs the vault's cryptographic functions directly, from HKDF, Argon2id and AES-256-GCM up to
// password normalisation, key derivation, KDF parameter checks, strict base64 and error texts. The
// tests share no state. The two hex helpers carry the standard vectors in and the results out;
// hex() dereferences its decode result unchecked, so its literals must be valid hex. Two kinds of
// failure are kept apart: wrong arguments to the deriving and sealing functions stop the process
// and need EXPECT_DEATH, while bad data given to the opening, checking and decoding functions
// comes back as a failed result.
std::vector<std::uint8_t> hex(std::string_view s) { return *hex_decode(s); }
std::string hex_of(ByteSpan b) { return hex_encode(b); }

TEST(Hkdf, Rfc5869TestCase1) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  const auto salt = hex("000102030405060708090a0b0c");
  const auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  EXPECT_EQ(hex_of(hkdf_sha256(ikm, salt, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// HKDF expands to at most 255 hash blocks, so with SHA-256 the limit is 255 * 32 = 8160 bytes.
// Length 0 gives an empty result and 8161 stops the process.
TEST(Hkdf, OutputLengthLimits) {
  const std::vector<std::uint8_t> ikm(32, 1);
  EXPECT_TRUE(hkdf_sha256(ikm, {}, {}, 0).empty());
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 8160).size(), 8160u);
  EXPECT_DEATH(hkdf_sha256(ikm, {}, {}, 8161), "hkdf length");
}

TEST(Argon2id, Rfc9106VectorWithSecretAndAssociatedData) {
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  // The numbers are 3 passes, 32 KiB of memory, 4 lanes and a 32-byte tag. Memory sits exactly at
  // Argon2's minimum of 8 blocks for each lane: 8 * 4 = 32.
  const auto tag = argon2id_derive(password, salt, 3, 32, 4, 32, ByteSpan(secret), ByteSpan(ad));
  EXPECT_EQ(hex_of(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Each call breaks one bound and keeps the other arguments valid, so the stop has a single cause.
// Memory 7 is below 8 * 1, and a 3-byte tag is one short of Argon2's minimum of 4.
TEST(Argon2id, StopsOnParametersNoCallerPasses) {
  const std::vector<std::uint8_t> pw(4, 1), salt(16, 2), long_ad(33, 4);
  // The secret comes before the associated data in the argument list, so std::nullopt fills its
  // place here.
  EXPECT_DEATH(argon2id_derive(pw, salt, 1, 64, 1, 32, std::nullopt, ByteSpan(long_ad)), "ad");
  EXPECT_DEATH(argon2id_derive(pw, salt, 1, 7, 1, 32), "argon2 params");
  EXPECT_DEATH(argon2id_derive(pw, salt, 1, 31, 4, 32), "argon2 params");  // m < 8 p
  EXPECT_DEATH(argon2id_derive(pw, salt, 0, 64, 1, 32), "argon2 params");
  EXPECT_DEATH(argon2id_derive(pw, salt, 1, 64, 1, 3), "argon2 params");
  // Argon2 wants at least 8 salt bytes and this has 7. The pattern below matches just the word
  // argon2, not the longer text used above.
  const std::vector<std::uint8_t> short_salt(7, 2);
  EXPECT_DEATH(argon2id_derive(pw, short_salt, 1, 64, 1, 32), "argon2");
}

struct GcmCase {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* sealed;  // ciphertext and tag
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of GcmCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const GcmCase& c, std::ostream* os) { *os << c.name; }


class GcmKnownAnswer : public testing::TestWithParam<GcmCase> {};

TEST_P(GcmKnownAnswer, SealsAndOpens) {
  const GcmCase& c = GetParam();
  const auto key = hex(c.key), nonce = hex(c.nonce), pt = hex(c.plaintext), aad = hex(c.aad);
  const auto sealed = aes256gcm_seal(key, nonce, pt, aad);
  EXPECT_EQ(hex_of(sealed), c.sealed);
  auto opened = aes256gcm_open(key, nonce, sealed, aad);
  ASSERT_TRUE(opened);
  // The comparison is between texts, so the table's hex must be in the lower case that hex_encode
  // writes.
  EXPECT_EQ(hex_of(*opened), c.plaintext);
}

// Case 13 has no plaintext, so its result is the 16-byte tag alone. Case 16 has 60 bytes, three
// full blocks and one of 12, which covers a partial last block together with associated data. The
// last argument turns each case name into a test name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    GcmSpec, GcmKnownAnswer,
    testing::Values(
        GcmCase{"case13", "0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        GcmCase{"case14", "0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "00000000000000000000000000000000", "",
                "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        GcmCase{"case16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
                "cafebabefacedbaddecaf888",
                "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
                "b16aedf5aa0de657ba637b39",
                "feedfacedeadbeeffeedfacedeadbeefabaddad2",
                "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
                "c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gcm, OpenFailsQuietly) {
  const std::vector<std::uint8_t> key(32, 7), nonce(12, 9), pt = {'s', 'e', 'c', 'r', 'e', 't'};
  const auto aad = bytes_of("aad");
  const auto sealed = aes256gcm_seal(key, nonce, pt, aad);
  // The unchanged input has to open first; otherwise the refusals below could have some other
  // cause.
  ASSERT_TRUE(aes256gcm_open(key, nonce, sealed, aad));

  // Covers 6 ciphertext bytes and 16 tag bytes, 22 in all, with one bit flipped in a new copy each
  // time.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aes256gcm_open(key, nonce, bad, aad)) << "byte " << i;
  }
  EXPECT_FALSE(aes256gcm_open(key, nonce, sealed, bytes_of("aae")));
  // 15 bytes cannot even hold the tag, so the length has to be checked before the tag is split
  // off.
  EXPECT_FALSE(aes256gcm_open(key, nonce, ByteSpan(sealed).first(15), aad));
  // A wrong nonce or key length is an ordinary failure when opening; the same lengths stop the
  // process when sealing.
  EXPECT_FALSE(aes256gcm_open(key, ByteSpan(nonce).first(11), sealed, aad));
  EXPECT_FALSE(aes256gcm_open(ByteSpan(key).first(31), nonce, sealed, aad));
}

TEST(Gcm, EmptyPlaintextIsJustTheTag) {
  const std::vector<std::uint8_t> key(32, 1), nonce(12, 2);
  const auto sealed = aes256gcm_seal(key, nonce, {}, {});
  EXPECT_EQ(sealed.size(), 16u);
  auto opened = aes256gcm_open(key, nonce, sealed, {});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Gcm, SealStopsOnWrongKeyOrNonceLength) {
  const std::vector<std::uint8_t> key(32, 1), nonce(12, 2);
  EXPECT_DEATH(aes256gcm_seal(ByteSpan(key).first(31), nonce, {}, {}), "AES-256 key required");
  EXPECT_DEATH(aes256gcm_seal(key, ByteSpan(nonce).first(11), {}, {}), "96-bit nonce required");
}

TEST(Gcm, RandomNoncesDiffer) {
  const std::vector<std::uint8_t> key(32, 1);
  const auto a = aes256gcm_seal_random(key, bytes_of("same"), bytes_of("ad"));
  const auto b = aes256gcm_seal_random(key, bytes_of("same"), bytes_of("ad"));
  EXPECT_EQ(a.nonce.size(), 12u);
  // The key, text and associated data are equal in both calls, so only the nonce can make the
  // results differ. GCM must not use a nonce twice under one key.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.sealed, b.sealed);
  EXPECT_TRUE(aes256gcm_open(key, a.nonce, a.sealed, bytes_of("ad")));
}

TEST(NormalizePassword, ComposesToNfc) {
  EXPECT_EQ(normalize_password("cafe\xCC\x81"), "caf\xC3\xA9");            // e + U+0301 -> U+00E9
  EXPECT_EQ(normalize_password("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");  // Hangul jamo -> U+AC00
  EXPECT_EQ(normalize_password("Plain ASCII "), "Plain ASCII ");
  EXPECT_EQ(normalize_password(""), "");
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, the b would become part of the escape.
  EXPECT_EQ(normalize_password("a\xFF" "b"), "a\xEF\xBF\xBD" "b");  // a bad byte reads as U+FFFD
  // A long text (past any inline buffer) survives whole.
  const std::string long_text(5000, 'x');
  EXPECT_EQ(normalize_password(long_text).view(), long_text);
}

KdfParams fast_kdf() {
  // 8192 is the smallest memory that check_kdf_params accepts, and one pass with one lane keeps
  // the tests quick. The fixed salt then replaces the random one, so that keys from separate calls
  // can be compared.
  KdfParams k = new_kdf_params(8192, 1, 1);
  k.salt = "AAECAwQFBgcICQoLDA0ODw==";
  return k;
}

TEST(DerivePasswordKey, SameKeyForEquivalentNormalisationsOnly) {
  const KdfParams k = fast_kdf();
  const auto nfc = derive_password_key("caf\xC3\xA9 pass", k);
  EXPECT_EQ(nfc.size(), 32u);
  // Both spellings normalise to the same bytes before derivation. Letter case and a trailing space
  // are not folded, so the next two passwords give other keys.
  EXPECT_EQ(derive_password_key("cafe\xCC\x81 pass", k), nfc);
  EXPECT_NE(derive_password_key("CAF\xC3\x89 pass", k), nfc);
  EXPECT_NE(derive_password_key("caf\xC3\xA9 pass ", k), nfc);
  KdfParams other = k;
  other.salt = "AQECAwQFBgcICQoLDA0ODw==";
  EXPECT_NE(derive_password_key("caf\xC3\xA9 pass", other), nfc);
}

struct KdfCase {
  const char* name;
  std::string alg;
  // Signed, so that a negative version can reach the check and show up in its message as v-1.
  std::int32_t v;
  std::uint32_t m, t, p;
  std::string salt;
  const char* error;  // nullptr: accepted
};

void PrintTo(const KdfCase& c, std::ostream* os) { *os << c.name; }


class CheckKdf : public testing::TestWithParam<KdfCase> {};

TEST_P(CheckKdf, Bounds) {
  const KdfCase& c = GetParam();
  KdfParams k{c.alg, c.v, c.m, c.t, c.p, c.salt};
  auto r = check_kdf_params(k);
  if (c.error == nullptr) {
    EXPECT_TRUE(r) << r.error().text();
  } else {
    // Must be fatal: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VaultError::Kind::Unsupported);
    EXPECT_EQ(r.error().text(), std::string("unsupported vault: ") + c.error);
  }
}

const std::string kSalt16 = "AAECAwQFBgcICQoLDA0ODw==";

// Rows sit on both sides of each limit: memory 8192 to 1048576, passes up to 64, lanes up to 16,
// with zero passes or lanes refused. The row t64 tests two upper limits at once. The last two rows
// fix the order of the checks: algorithm and version first, then the numbers, then the salt. A
// memory of 1 with a broken salt therefore reports kdf params, not salt.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckKdf,
    testing::Values(KdfCase{"low_m", "argon2id", 19, 8191, 3, 1, kSalt16, "kdf params"},
                    KdfCase{"min_m", "argon2id", 19, 8192, 3, 1, kSalt16, nullptr},
                    KdfCase{"max_m", "argon2id", 19, 1048576, 3, 1, kSalt16, nullptr},
                    KdfCase{"high_m", "argon2id", 19, 1048577, 3, 1, kSalt16, "kdf params"},
                    KdfCase{"t0", "argon2id", 19, 65536, 0, 1, kSalt16, "kdf params"},
                    KdfCase{"t64", "argon2id", 19, 65536, 64, 16, kSalt16, nullptr},
                    KdfCase{"t65", "argon2id", 19, 65536, 65, 1, kSalt16, "kdf params"},
                    KdfCase{"p0", "argon2id", 19, 65536, 3, 0, kSalt16, "kdf params"},
                    KdfCase{"p17", "argon2id", 19, 65536, 3, 17, kSalt16, "kdf params"},
                    KdfCase{"capital_alg", "Argon2id", 19, 65536, 3, 1, kSalt16, "kdf Argon2id v19"},
                    KdfCase{"v16", "argon2id", 16, 65536, 3, 1, kSalt16, "kdf argon2id v16"},
                    KdfCase{"v_negative", "argon2id", -1, 65536, 3, 1, kSalt16, "kdf argon2id v-1"},
                    KdfCase{"salt15", "argon2id", 19, 65536, 3, 1, "AAECAwQFBgcICQoLDA0O", "salt"},
                    KdfCase{"salt_unpadded", "argon2id", 19, 65536, 3, 1, "AAECAwQFBgcICQoLDA0ODw", "salt"},
                    KdfCase{"bad_m_and_salt", "argon2id", 19, 1, 3, 1, "!!", "kdf params"},
                    KdfCase{"bad_alg_and_m", "scrypt", 19, 1, 3, 1, kSalt16, "kdf scrypt v19"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewKdfParams, FreshSaltsThatPassTheCheck) {
  const KdfParams a = new_kdf_params(65536, 3, 1), b = new_kdf_params(65536, 3, 1);
  EXPECT_EQ(a.alg, "argon2id");
  EXPECT_EQ(a.v, 19);
  // 16 salt bytes in padded base64 take 6 groups of 4 characters, 24 in all.
  EXPECT_EQ(a.salt.size(), 24u);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_TRUE(check_kdf_params(a));
  EXPECT_TRUE(check_kdf_params(b));
}

TEST(DecodeVaultBase64, OnlyTheCanonicalForm) {
  EXPECT_EQ(*decode_vault_base64("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_TRUE(decode_vault_base64(""));
  // The refused forms are missing, extra or misplaced padding, white space, the URL alphabet and
  // nonzero spare bits. In aGl= the last letter has value 37, binary 100101, whose two low bits
  // belong to no byte; k is 36 and leaves them zero.
  for (const char* bad : {"aGk", "aGk= ", " aGk=", "aG\nk=", "aGl=", "aGk==", "a=Gk", "aG-_"}) {
    EXPECT_EQ(decode_vault_base64(bad), std::unexpected(AuthError{})) << bad;
  }
}

TEST(VaultErrorText, KindsAndNewerVersion) {
  EXPECT_EQ(VaultError::auth().text(), "authentication failed");
  EXPECT_EQ(VaultError::tampered("duplicate item").text(), "tampered vault: duplicate item");
  EXPECT_EQ(VaultError::unsupported("salt").text(), "unsupported vault: salt");
  // The answer depends on the kind as well as the message: the same words in a tampered error do
  // not count.
  EXPECT_TRUE(VaultError::unsupported("newer version 3").is_newer_version());
  EXPECT_FALSE(VaultError::unsupported("version 0").is_newer_version());
  EXPECT_FALSE(VaultError::tampered("newer version 3").is_newer_version());
}

}  // namespace
}  // namespace zu::pass
