/*
 * Checks the passkey authenticator from its smallest encodings up to whole registrations and
 * sign-ins. The encoding tests pin exact bytes, and the later tests read the authenticator data at
 * the offsets that follow from them. A passkey is created first, and its record is then handed to
 * passkey_get, whose signature is verified with the public key returned at creation. That
 * signature covers the authenticator data followed by the SHA-256 of the client data, so both have
 * to be kept exactly as returned. OpenSSL and Python's cryptography package do the verifying, so
 * that a mistake in the project's own code cannot confirm itself.
 */
#include "zu/pass/webauthn/authenticator.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "zu/crypto.hpp"
#include "zu/json.hpp"
#include "zu/pass/itemtools/item_passkeys.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) { return hex_decode(s).value(); }

// A valid request that tests bend one field at a time. The size of the user id is a parameter
// because its bounds are tested.
PasskeyCreateRequest request(std::size_t user_id_bytes = 16) {
  PasskeyCreateRequest r;
  r.rp_id = "example.com";
  r.rp_name = "Example";
  r.user_id = std::vector<std::uint8_t>(user_id_bytes, 0xAB);
  r.user_name = "alice@example.com";
  r.user_display_name = "Alice";
  return r;
}

// Rebuilds what WebAuthn signs: the authenticator data, then the SHA-256 of the client data. For a
// sign-in that is 37 + 32 = 69 bytes. The verifier hashes the whole once more, so it must be
// passed on unhashed.
std::vector<std::uint8_t> signed_message(const PasskeyAssertion& a) {
  std::vector<std::uint8_t> m = a.authenticator_data;
  const auto h = crypto::sha256(a.client_data_json);
  m.insert(m.end(), h.begin(), h.end());
  return m;
}

bool openssl_verifies(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> sig) {
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a copy.
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Naming the digest here makes OpenSSL hash the message itself.
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  const int rc = EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value for a
  // malformed signature, so testing for non-zero would accept errors.
  return rc == 1;
}

using zu::testing::TempDir;

// Runs a program; returns its exit status and output (standard error included).
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  zu::testing::ProcessOptions options;
  options.argv = argv;
  // Error text is merged into the output, so a failing check can show why the program refused.
  options.stderr_to = zu::testing::ChildStderr::ToStdout;
  const auto r = zu::testing::run_process(options);
  return {r.exit_code, r.out};
}

TEST(PasskeyRpOrigin, Table) {
  struct Row {
    const char* origin;
    // Absent means that the site named no identifier, and the host of the origin is used.
    std::optional<std::string_view> rp_id;
    const char* result;  // the identifier, or the error code
  };
  const Row rows[] = {
      {"https://example.com", std::nullopt, "example.com"},
      {"https://login.example.com", std::nullopt, "login.example.com"},
      {"https://login.example.com", "EXAMPLE.COM.", "example.com"},
      {"https://login.example.com:8443", " example.com ", "example.com"},
      {"https://Example.COM", std::nullopt, "example.com"},
      {"http://example.com", std::nullopt, "insecure_origin"},
      {"http://localhost", std::nullopt, "localhost"},
      {"http://localhost:3000", std::nullopt, "localhost"},
      {"http://app.localhost", std::nullopt, "app.localhost"},
      {"https://example.com/", std::nullopt, "insecure_origin"},
      {"https://example.com/login", std::nullopt, "insecure_origin"},
      {"https://user@example.com", std::nullopt, "insecure_origin"},
      {"https://example.com:", std::nullopt, "insecure_origin"},
      {"https://[::1]", std::nullopt, "insecure_origin"},
      {"ftp://example.com", std::nullopt, "insecure_origin"},
      {"example.com", std::nullopt, "insecure_origin"},
      {"https://example.com", "_dmarc.example.com", "bad_rp_id"},
      {"https://example.com", "exa mple.com", "bad_rp_id"},
      {"https://example.com", "", "example.com"},
      {"https://example.com", " \t", "example.com"},
      {"https://example.co.uk", "co.uk", "rp_id_mismatch"},
      {"https://a.example.com", "b.example.com", "rp_id_mismatch"},
      {"https://example.com", "login.example.com", "rp_id_mismatch"},
      {"https://badexample.com", "example.com", "rp_id_mismatch"},
      {"https://192.168.0.1", std::nullopt, "rp_id_mismatch"},
      {"https://co.uk", std::nullopt, "rp_id_mismatch"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.origin) + " / " + std::string(r.rp_id.value_or("(none)")));
    const auto got = check_rp_origin(r.origin, r.rp_id);
    // Identifier and error code share one column, since no expected identifier reads like an error
    // code.
    EXPECT_EQ(got ? *got : got.error().message(), r.result);
  }
}

// The signature covers a hash of this text, so key order, spacing and escapes are compared
// character by character and not as parsed JSON.
TEST(PasskeyClientData, ExactText) {
  const std::uint8_t challenge[] = {1, 2, 3};
  EXPECT_EQ(build_client_data_json("webauthn.get", challenge, "https://example.com"),
            R"({"type":"webauthn.get","challenge":"AQID","origin":"https://example.com","crossOrigin":false})");
  // Quote and backslash are escaped while the slash is left alone. An empty challenge gives an
  // empty string.
  EXPECT_EQ(build_client_data_json("webauthn.create", {}, "https://a\"b\\c/d"),
            R"({"type":"webauthn.create","challenge":"","origin":"https://a\"b\\c/d","crossOrigin":false})");
  EXPECT_EQ(build_client_data_json("t\b\t\n\f\r\x01\x1f", {}, "\u00e9\x7f"),
            "{\"type\":\"t\\b\\t\\n\\f\\r\\u0001\\u001f\",\"challenge\":\"\",\"origin\":\"\u00e9\x7f\","
            "\"crossOrigin\":false}");
  // 32 bytes leave two over after ten groups of three, so padding would be due here; the text must
  // have none and be 43 characters long.
  const std::vector<std::uint8_t> c32(32, 0xFF);
  EXPECT_EQ(build_client_data_json("webauthn.get", c32, "o"),
            R"({"type":"webauthn.get","challenge":")" + base64url_encode(c32) + R"(","origin":"o","crossOrigin":false})");
}

TEST(PasskeyEncodings, Base64urlLenient) {
  const std::vector<std::uint8_t> abc = {1, 2, 3};
  // White space around the text and trailing padding are ignored, even when there is more padding
  // than the length calls for.
  for (const char* text : {"AQID", "AQID=", " AQID ", "\tAQID==\n"}) {
    const auto got = decode_base64url_lenient(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, abc) << text;
  }
  EXPECT_EQ(*decode_base64url_lenient("-_8"), *decode_base64url_lenient("+/8"));
  // The letters stand for 62, 63 and 60, that is 111110 111111 111100. The first sixteen bits are
  // FB FF and the two left over are zero.
  EXPECT_EQ(*decode_base64url_lenient("-_8"), (std::vector<std::uint8_t>{0xFB, 0xFF}));
  EXPECT_TRUE(decode_base64url_lenient("")->empty());
  // Padding or a space inside the text is refused, as is a last group of one letter, whose six
  // bits make no byte. "AR" fails because its four leftover bits are 0001: accepting them would
  // let several texts stand for the same byte.
  for (const char* text : {"AQ=ID", "AQ ID", "A", "AQIDB", "AR", "AQ!D"}) {
    EXPECT_FALSE(decode_base64url_lenient(text)) << text;
  }
}

TEST(PasskeyEncodings, AuthenticatorDataLayout) {
  const auto get = build_authenticator_data("example.com", kFlagsGet, 5, std::nullopt);
  // 32 bytes of identifier hash, one byte of flags and four of counter.
  ASSERT_EQ(get.size(), 37u);
  const auto h = crypto::sha256("example.com");
  EXPECT_TRUE(std::equal(h.begin(), h.end(), get.begin()));
  // In WebAuthn terms 0x1D is user present (01), user verified (04), backup eligible (08) and
  // backed up (10).
  EXPECT_EQ(get[32], 0x1D);
  EXPECT_EQ(std::vector<std::uint8_t>(get.begin() + 33, get.end()), (std::vector<std::uint8_t>{0, 0, 0, 5}));
  // The identifier is hashed exactly as passed.
  const auto upper = build_authenticator_data("Example.com", kFlagsGet, 0, std::nullopt);
  EXPECT_FALSE(std::equal(h.begin(), h.end(), upper.begin()));
  // Four different bytes show the order, most significant first, which the small counter above
  // cannot show in full.
  const auto big = build_authenticator_data("x", 0, 0x01020304, std::nullopt);
  EXPECT_EQ(std::vector<std::uint8_t>(big.begin() + 33, big.end()), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(PasskeyEncodings, CoseKey) {
  P256PublicKey key;
  for (int i = 0; i < 32; ++i) {
    // x runs from 00 to 1F and y from 80 to 9F, so swapped, shifted or reversed coordinates would
    // show in the expected bytes.
    key.x[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    key.y[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x80 + i);
  }
  const auto cose = cose_es256_public_key(key);
  // Ten bytes come before x and three between x and y. That puts x at 10 to 41 and y at 45 to 76
  // of 77 bytes, the offsets used again in later tests.
  const auto expected =
      hex("a5010203262001215820000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
          "225820808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  EXPECT_EQ(std::vector<std::uint8_t>(cose.begin(), cose.end()), expected);
}

TEST(PasskeyEncodings, AttestationObjectLengthHeaders) {
  // The fixed start of the CBOR map, up to the name of its last key but without that key's final
  // letter.
  const std::vector<std::uint8_t> head = hex("a363666d74646e6f6e656761747453746d74a06861757468446174");
  struct Row {
    std::size_t n;
    std::vector<std::uint8_t> header;
  };
  // CBOR puts lengths up to 23 into the first byte (0x40 + 23 = 0x57), then needs one, two or four
  // more bytes. The rows sit on both sides of each step; 148, which is 0x94, is the size that a
  // real registration gives.
  const Row rows[] = {
      {0, {0x40}},           {23, {0x57}},
      {24, {0x58, 24}},      {148, {0x58, 0x94}},
      {255, {0x58, 0xFF}},   {256, {0x59, 0x01, 0x00}},
      {65535, {0x59, 0xFF, 0xFF}}, {65536, {0x5A, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    const std::vector<std::uint8_t> data(r.n, 0x33);
    const auto obj = build_attestation_object(data);
    std::vector<std::uint8_t> expected = head;
    expected.push_back(0x61);  // the last byte of "authData"
    expected.insert(expected.end(), r.header.begin(), r.header.end());
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(obj, expected);
  }
}

TEST(PasskeyCreate, SizesFlagsAndRecord) {
  const auto created = passkey_create(request(), "client-data", 1'700'000'000'123);
  ASSERT_TRUE(created) << created.error().text();
  const auto& ad = created->authenticator_data;
  // 37 bytes as in a sign-in, then 16 of AAGUID, 2 of length, 16 of credential id and 77 of COSE
  // key.
  ASSERT_EQ(ad.size(), 148u);
  const auto h = crypto::sha256("example.com");
  EXPECT_TRUE(std::equal(h.begin(), h.end(), ad.begin()));
  // The sign-in flags 0x1D plus 0x40, which announces the attached credential data.
  EXPECT_EQ(ad[32], 0x5D);
  EXPECT_EQ(std::vector<std::uint8_t>(ad.begin() + 33, ad.begin() + 37), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(kAuthenticatorAaguid.begin(), kAuthenticatorAaguid.end(), ad.begin() + 37));
  EXPECT_EQ(ad[37], 0x5c);
  EXPECT_EQ(ad[52], 0x5d);
  // The length of the credential id takes two bytes, high byte first: 00 10 is 16.
  EXPECT_EQ(ad[53], 0);
  EXPECT_EQ(ad[54], 16);

  const Passkey& pk = created->passkey;
  const auto cred = decode_base64url_lenient(pk.credential_id);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->size(), 16u);
  // The record must name the same credential that the site receives, or a later sign-in could not
  // be matched to it.
  EXPECT_TRUE(std::equal(cred->begin(), cred->end(), ad.begin() + 55));
  EXPECT_EQ(pk.credential_id.find('='), std::string::npos);

  // The COSE key carries the point of the SPKI.
  const auto& spki = created->public_key_spki;
  ASSERT_EQ(spki.size(), 91u);
  // The key starts where the 16-byte id ends: 55 + 16 = 71.
  std::vector<std::uint8_t> cose(ad.begin() + 71, ad.end());
  ASSERT_EQ(cose.size(), 77u);
  EXPECT_EQ(std::vector<std::uint8_t>(cose.begin(), cose.begin() + 10), hex("a5010203262001215820"));
  // In the 91-byte SPKI the last 65 bytes are the uncompressed point: a marker at 26, then x from
  // 27 and y from 59.
  EXPECT_TRUE(std::equal(spki.begin() + 27, spki.begin() + 59, cose.begin() + 10));
  EXPECT_TRUE(std::equal(spki.begin() + 59, spki.end(), cose.begin() + 45));

  const auto& att = created->attestation_object;
  // 28 bytes of fixed map text, two of length header (58 94) and the 148 of authenticator data.
  ASSERT_EQ(att.size(), 178u);
  EXPECT_EQ(std::vector<std::uint8_t>(att.begin(), att.begin() + 10), hex("a363666d74646e6f6e65"));
  EXPECT_EQ(std::vector<std::uint8_t>(att.begin() + 28, att.begin() + 30), hex("5894"));
  EXPECT_TRUE(std::equal(ad.begin(), ad.end(), att.end() - 148));

  EXPECT_EQ(pk.rp_id, "example.com");
  EXPECT_EQ(pk.rp_name, "Example");
  EXPECT_EQ(pk.user_name, "alice@example.com");
  EXPECT_EQ(pk.user_display_name, "Alice");
  EXPECT_EQ(pk.user_handle, base64url_encode(std::vector<std::uint8_t>(16, 0xAB)));
  // The COSE number of ES256, ECDSA on P-256 with SHA-256.
  EXPECT_EQ(pk.alg, -7);
  EXPECT_EQ(pk.counter, 0u);
  EXPECT_TRUE(pk.discoverable);
  EXPECT_EQ(pk.created, 1'700'000'000'123);
  EXPECT_TRUE(pk.extra.empty());
  const auto key = decode_base64url_lenient(pk.key.view());
  ASSERT_TRUE(key);
  // The private key in its DER form. Its size is pinned because a different encoding would alter
  // what is stored.
  EXPECT_EQ(key->size(), 138u);
  EXPECT_EQ(pk.key.view().find('='), std::string::npos);
  EXPECT_EQ(created->client_data_json, "client-data");
}

TEST(PasskeyCreate, UserIdBoundsAndNameCuts) {
  // The accepted sizes are 1 to 64 bytes, so both ends are tried here and their outer neighbours
  // below.
  for (std::size_t n : {1u, 64u}) EXPECT_TRUE(passkey_create(request(n), "", 0)) << n;
  for (std::size_t n : {0u, 65u}) {
    const auto r = passkey_create(request(n), "", 0);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "bad_user_id");
  }
  PasskeyCreateRequest req = request();
  std::string long_name;
  // Characters of two and four bytes in turn make a cut by bytes visible. The limit is 200
  // characters, here 100 × 2 + 100 × 4 = 600 bytes, and no character may be split.
  for (int i = 0; i < 250; ++i) long_name += (i % 2 == 0) ? "\u00e9" : "\U0001F600";  // 2- and 4-byte
  req.user_display_name = long_name;
  req.user_name = std::string(250, 'u');
  // Exactly at the limit, so it has to come through whole.
  req.rp_name = std::string(200, 'r');
  const auto created = passkey_create(req, "", 0);
  ASSERT_TRUE(created);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += (i % 2 == 0) ? "\u00e9" : "\U0001F600";
  EXPECT_EQ(created->passkey.user_display_name, expected);
  EXPECT_EQ(created->passkey.user_name, std::string(200, 'u'));
  EXPECT_EQ(created->passkey.rp_name, std::string(200, 'r'));
}

TEST(PasskeyCreate, EachPasskeyIsNew) {
  // Sets drop repeats, so 20 entries at the end mean that no id and no key came twice.
  std::set<std::string> ids, keys;
  for (int i = 0; i < 20; ++i) {
    const auto c = passkey_create(request(), "", 0);
    ASSERT_TRUE(c);
    ids.insert(c->passkey.credential_id);
    keys.insert(std::string(c->passkey.key.view()));
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(keys.size(), 20u);
}

// Creates a new passkey for each test. created_ holds both halves: the record used for signing and
// the public key used for checking.
class PasskeyAssertions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = passkey_create(request(), "", 0);
    ASSERT_TRUE(c);
    created_ = std::move(*c);
  }
  // The same seed gives the same text, and another seed changes the challenge and so the message
  // that is signed.
  std::string client_data(std::uint8_t seed = 1) const {
    const std::vector<std::uint8_t> challenge(32, seed);
    return build_client_data_json("webauthn.get", challenge, "https://example.com");
  }
  PasskeyCreateResult created_;
};

TEST_F(PasskeyAssertions, VerifiesWithTheCreatedPublicKey) {
  const auto a = passkey_get(created_.passkey, client_data());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->authenticator_data.size(), 37u);
  EXPECT_EQ(a->authenticator_data[32], 0x1D);
  EXPECT_EQ(a->client_data_json, client_data());
  // A P-256 signature in DER has at most 72 bytes: two of header, and for each of two numbers two
  // of header and up to 33 of value.
  EXPECT_LE(a->signature.size(), 72u);
  EXPECT_TRUE(openssl_verifies(created_.public_key_spki, signed_message(*a), a->signature));
  auto tampered = signed_message(*a);
  // The last byte belongs to the hash of the client data. Without this check, a verifier that
  // accepts everything would pass the test.
  tampered.back() ^= 1;
  EXPECT_FALSE(openssl_verifies(created_.public_key_spki, tampered, a->signature));
}

// ECDSA usually picks a random number per signature, which would make two signatures over one
// message differ. Equal ones show that it is derived from the input, and the third call shows that
// a new message still changes the result.
TEST_F(PasskeyAssertions, DeterministicForTheSameRequest) {
  const auto a = passkey_get(created_.passkey, client_data());
  const auto b = passkey_get(created_.passkey, client_data());
  const auto c = passkey_get(created_.passkey, client_data(2));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->signature, b->signature);
  EXPECT_EQ(a->authenticator_data, b->authenticator_data);
  EXPECT_NE(a->signature, c->signature);
}

TEST_F(PasskeyAssertions, CounterIsAlwaysSentAsZero) {
  Passkey stored = created_.passkey;
  stored.counter = 5;  // e.g. an imported passkey
  const Passkey before = stored;
  const auto a = passkey_get(stored, client_data());
  ASSERT_TRUE(a);
  // Zero tells the site that no counter is kept, so copies of a passkey on several devices do not
  // look like clones. The stored 5 neither goes out nor changes.
  EXPECT_EQ(std::vector<std::uint8_t>(a->authenticator_data.begin() + 33, a->authenticator_data.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(stored, before);
}

TEST_F(PasskeyAssertions, Refusals) {
  Passkey eddsa = created_.passkey;
  // The COSE number of EdDSA. The key is still a valid P-256 one, so the refusal comes from the
  // algorithm number.
  eddsa.alg = -8;
  EXPECT_EQ(passkey_get(eddsa, client_data()).error().message(), "unsupported_alg");

  // The texts fail at different depths: two give no key bytes at all, "AAAA" decodes to three zero
  // bytes, the SPKI is sound DER of the wrong kind, and the last is cut short. All must end in the
  // same error code.
  const std::vector<std::string> bad_keys = {
      "not base64!",
      "",
      "AAAA",
      base64url_encode(created_.public_key_spki),  // a public key
      std::string(created_.passkey.key.view().substr(0, 100)),
  };
  for (const auto& k : bad_keys) {
    Passkey p = created_.passkey;
    p.key = SecretString(k);
    const auto r = passkey_get(p, client_data());
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().message(), "key") << k;
  }
  // The lenient reader takes the key in the standard alphabet with padding.
  Passkey padded = created_.passkey;
  auto der = decode_base64url_lenient(padded.key.view());
  padded.key = SecretString(base64_encode(*der));
  const auto r = passkey_get(padded, client_data());
  ASSERT_TRUE(r);
  // Signatures can be compared directly because signing is deterministic.
  EXPECT_EQ(r->signature, passkey_get(created_.passkey, client_data())->signature);
}

// Sends the passkey through a login item and back, since that is where a record lives between
// creation and use. The signature then proves that the key itself survived, beyond the fields
// comparing equal.
TEST_F(PasskeyAssertions, SurvivesTheStoredForm) {
  VaultItem item;
  item.type = ItemType::Login;
  upsert_item_passkey(item, created_.passkey);
  const auto stored = item_passkeys(item);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], created_.passkey);
  const auto a = passkey_get(stored[0], client_data());
  ASSERT_TRUE(a);
  EXPECT_TRUE(openssl_verifies(created_.public_key_spki, signed_message(*a), a->signature));
}

TEST_F(PasskeyAssertions, OpenSslCommandLineVerifies) {
  const auto a = passkey_get(created_.passkey, client_data());
  ASSERT_TRUE(a);
  const TempDir dir;
  const auto spki = dir.write("spki.der", created_.public_key_spki);
  const auto sig = dir.write("sig.der", a->signature);
  const auto msg = dir.write("msg.bin", signed_message(*a));
  auto bad_message = signed_message(*a);
  // The first byte belongs to the hash of the identifier, the opposite end from the one altered in
  // the in-process test.
  bad_message[0] ^= 1;
  const auto bad = dir.write("bad.bin", bad_message);
  const std::string pem = (dir.path() / "spki.pem").string();
  // The key is turned into PEM, the form that the two verifying commands read.
  const auto [conv_rc, conv_out] = run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", spki, "-out", pem});
  ASSERT_EQ(conv_rc, 0) << conv_out;
  const auto [rc, out] = run({"openssl", "dgst", "-sha256", "-verify", pem, "-signature", sig, msg});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  // The altered message has to fail under the same command, so that exit status 0 above means
  // something.
  const auto [bad_rc, bad_out] = run({"openssl", "dgst", "-sha256", "-verify", pem, "-signature", sig, bad});
  EXPECT_NE(bad_rc, 0) << bad_out;
  // OpenSSL reads the stored private key and derives the same public key.
  const auto key = decode_base64url_lenient(created_.passkey.key.view());
  const auto p8 = dir.write("key.p8", *key);
  const auto [pk_rc, pk_out] =
      run({"openssl", "pkey", "-inform", "DER", "-in", p8, "-pubout", "-outform", "DER", "-out", dir / "pub.der"});
  ASSERT_EQ(pk_rc, 0) << pk_out;
  std::ifstream in(dir.path() / "pub.der", std::ios::binary);
  const std::vector<std::uint8_t> derived((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing the DER bytes ties the stored private key to the public key that was given to the
  // site.
  EXPECT_EQ(derived, created_.public_key_spki);
}

TEST_F(PasskeyAssertions, PythonCryptographyVerifies) {
  const auto a = passkey_get(created_.passkey, client_data());
  ASSERT_TRUE(a);
  const TempDir dir;
  dir.write("spki.der", created_.public_key_spki);
  dir.write("sig.der", a->signature);
  dir.write("msg.bin", signed_message(*a));
  dir.write("key.p8", *decode_base64url_lenient(created_.passkey.key.view()));
  // The COSE key is the tail of the authenticator data, from offset 71 to the end.
  dir.write("cose.bin", std::span(created_.authenticator_data).subspan(71));
  // A failed assert or verify raises an exception, so Python exits with a non-zero status and its
  // traceback lands in the output. Besides the signature, the script checks that encoding the
  // private key again gives the same bytes, and that x and y lie at 10 and 45 of the COSE key.
  const std::string script = R"PY(
import sys, os
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
d = sys.argv[1]
rd = lambda n: open(os.path.join(d, n), "rb").read()
pub = serialization.load_der_public_key(rd("spki.der"))
assert isinstance(pub.curve, ec.SECP256R1)
pub.verify(rd("sig.der"), rd("msg.bin"), ec.ECDSA(hashes.SHA256()))
priv = serialization.load_der_private_key(rd("key.p8"), None)
assert priv.public_key().public_numbers() == pub.public_numbers()
again = priv.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())
assert again == rd("key.p8"), "PKCS8 differs"
n = pub.public_numbers()
cose = rd("cose.bin")
assert cose[10:42] == n.x.to_bytes(32, "big") and cose[45:77] == n.y.to_bytes(32, "big")
print("ok")
)PY";
  const std::vector<std::uint8_t> script_bytes(script.begin(), script.end());
  const auto path = dir.write("check.py", script_bytes);
  const auto [rc, out] = run({zu::testing::kPython, path, dir.path()});
  EXPECT_EQ(rc, 0) << out;
  // Standard error is part of the output, so even a warning from Python fails this comparison.
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace zu::pass
