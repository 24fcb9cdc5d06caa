/*
 * Tests how a device's Ed25519 key becomes an id, a PKCS#8 document and a self-issued certificate,
 * and how a key is read back out of a certificate. Fixed seeds give repeatable keys, while Python,
 * the openssl program and GnuTLS act as independent readers or makers, so that an error shared by
 * the library's own encoder and decoder still shows. Foreign and hand-built certificates then
 * probe what cert_ed25519_key accepts: the kind and length of the key count, while an expired
 * date, a foreign issuer or a broken signature does not matter.
 */
#include "zu/net/identity.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/net/sealed.hpp"
#include "zu/random.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::run_process;

using zu::testing::TempDir;

Bytes read_bytes(const std::filesystem::path& p) {
  auto text = read_file(p, 1 << 20).value();
  return Bytes(text.begin(), text.end());
}
void write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Gives a different seed for each first: seed_of(1) is 1, 4, 7 and so on up to 94. A start above
// 162 wraps modulo 256.
std::array<std::uint8_t, 32> seed_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(first + 3 * i);
  return s;
}
PublicKey32 pub_of(const std::array<std::uint8_t, 32>& seed) { return Ed25519SigningKey::from_seed(seed).public_key(); }

TEST(DeviceId, Vectors) {
  const PublicKey32 zero{};
  // The id is the first 80 bits of SHA-256(key), five bits a character. For the zero key the
  // digest starts with hex 66687, in bits 01100 11001 10100 00111, or 12, 25, 20, 7: C, S, M, 7 in
  // the alphabet of the Python test below.
  EXPECT_EQ(device_id_from_key(zero), "CSM7NBFRCAYQEV4F");
  EXPECT_EQ(format_device_id(device_id_from_key(zero)), "CSM7-NBFR-CAYQ-EV4F");
}

// An independent reading of the rule in Python over a handful of keys.
TEST(DeviceId, AgreesWithPythonOracle) {
  std::string keys;
  std::vector<std::string> ours;
  for (int i = 0; i < 8; ++i) {
    PublicKey32 k{};
    for (std::size_t j = 0; j < 32; ++j) k[j] = static_cast<std::uint8_t>(i * 37 + j * 11);
    keys += hex_encode(k) + "\n";
    ours.push_back(device_id_from_key(k));
  }
  // 80 bits make 16 characters: the shift runs from 75 for the first down to 0 for the last. The
  // alphabet leaves out I, L, O and U.
  auto r = testing::run_python(R"(
import sys, hashlib
A = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
for line in sys.stdin.read().split():
    n = int.from_bytes(hashlib.sha256(bytes.fromhex(line)).digest()[:10], "big")
    print("".join(A[(n >> (75 - 5 * i)) & 31] for i in range(16)))
)", keys);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  for (const auto& id : ours) expected += id + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(DeviceId, FormatTable) {
  // A dash goes in only between groups: four characters get none, five get one, and the row of 17
  // shows that the length is not held to 16.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"ABC", "ABC"}, {"ABCD", "ABCD"}, {"ABCDE", "ABCD-E"},
      {"ABCDEFGH", "ABCD-EFGH"}, {"CSM7NBFRCAYQEV4F", "CSM7-NBFR-CAYQ-EV4F"}, {"CSM7NBFRCAYQEV4FX", "CSM7-NBFR-CAYQ-EV4F-X"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_device_id(in), out) << in;
}

TEST(Pkcs8, V2LayoutIs83Bytes) {
  const auto seed = seed_of(1);
  const auto pub = pub_of(seed);
  SecretBytes doc = encode_ed25519_pkcs8_v2(seed, pub);
  // 16 bytes of header, 32 of seed, 3 of header and 32 of public key make 83.
  ASSERT_EQ(doc.size(), 83u);
  // The outer length 0x51 is 81, the whole document less its first two bytes. The 01 in the fifth
  // byte is the version that allows a public key.
  EXPECT_EQ(hex_encode(std::span(doc).first(16)), "3051020101300506032b657004220420");
  EXPECT_EQ(Bytes(doc.begin() + 16, doc.begin() + 48), Bytes(seed.begin(), seed.end()));
  // Context tag 1, then length 0x21 = 33: one byte for zero unused bits and the 32 of the key.
  EXPECT_EQ(hex_encode(std::span(doc).subspan(48, 3)), "812100");
  EXPECT_EQ(Bytes(doc.begin() + 51, doc.end()), Bytes(pub.begin(), pub.end()));
}

TEST(Identity, GeneratedIdentityAndCertificate) {
  auto id = generate_device_identity();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->pkcs8.size(), 83u);
  // The certificate, the document and the identity must name one and the same key; the signature
  // then shows that the private half matches it.
  auto from_cert = cert_ed25519_key(id->cert_der);
  ASSERT_TRUE(from_cert) << from_cert.error().text();
  EXPECT_EQ(*from_cert, id->public_key);
  auto key = signing_key_from_pkcs8(id->pkcs8);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->public_key(), id->public_key);
  const auto sig = key->sign("zusync group v1|{}");
  EXPECT_TRUE(verify_ed25519_signature(id->public_key, bytes_of("zusync group v1|{}"), sig));
}

TEST(Identity, GenerationDrawsFromTheRandomSource) {
  const auto seed = seed_of(40);
  // Each draw starts again at seed[0], so the key matches the seed only if the generator takes its
  // 32 bytes from the start of a single draw.
  ScopedRandom pinned([&](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = seed[i % 32];
  });
  auto id = generate_device_identity().value();
  EXPECT_EQ(id.public_key, pub_of(seed));
  EXPECT_EQ(Bytes(id.pkcs8.begin() + 16, id.pkcs8.begin() + 48), Bytes(seed.begin(), seed.end()));
}

TEST(Identity, LoadingTwiceGivesTheSameIdentity) {
  const auto seed = seed_of(9);
  SecretBytes doc = encode_ed25519_pkcs8_v2(seed, pub_of(seed));
  auto a = make_device_certificate(doc).value();
  auto b = make_device_certificate(doc).value();
  EXPECT_EQ(a.pkcs8, doc);
  EXPECT_EQ(a.public_key, pub_of(seed));
  EXPECT_EQ(a.cert_der, b.cert_der);  // Ed25519 signing is deterministic and the serial comes from the key
}

// The document and the certificate as OpenSSL's tools read them.
TEST(Identity, OpenSslReadsKeyAndCertificate) {
  TempDir dir;
  auto id = generate_device_identity().value();
  const std::string dev = device_id_from_key(id.public_key);

  // The key file as the engine stores it: the envelope around the document.
  SecretBytes file = wrap_stored_key(id.pkcs8);
  // 83 bytes of document and one mode byte leave 4 for the magic.
  EXPECT_EQ(file.size(), 88u);
  write_bytes(dir / "key.der", Bytes(id.pkcs8.begin(), id.pkcs8.end()));
  auto asn1 = run_process({"/usr/bin/openssl", "asn1parse", "-inform", "DER", "-in", (dir / "key.der").string()});
  ASSERT_EQ(asn1.exit_code, 0) << asn1.err;
  // The spacing copies openssl's column layout. The value 01 means version 2, as versions count
  // from zero.
  EXPECT_NE(asn1.out.find("INTEGER           :01"), std::string::npos) << asn1.out;
  EXPECT_NE(asn1.out.find("OBJECT            :ED25519"), std::string::npos) << asn1.out;
  EXPECT_NE(asn1.out.find("cont [ 1 ]"), std::string::npos) << asn1.out;

  // OpenSSL 3.0 reads only version 1 documents: give it the same seed in that
  // form and it must derive the same public key.
  Bytes v1 = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // The 16 bytes above and the seed from offsets 16 to 47 give 48. The outer length 0x2e is 46, as
  // it leaves out the first two bytes.
  v1.insert(v1.end(), id.pkcs8.begin() + 16, id.pkcs8.begin() + 48);
  write_bytes(dir / "v1.der", v1);
  auto pkey = run_process({"/usr/bin/openssl", "pkey", "-inform", "DER", "-in", (dir / "v1.der").string(), "-pubout",
                           "-outform", "DER", "-out", (dir / "pub.der").string()});
  ASSERT_EQ(pkey.exit_code, 0) << pkey.err;
  const Bytes spki = read_bytes(dir / "pub.der");
  // An Ed25519 SubjectPublicKeyInfo is a fixed 12-byte header and the 32-byte key.
  ASSERT_EQ(spki.size(), 44u);
  EXPECT_EQ(Bytes(spki.begin() + 12, spki.end()), Bytes(id.public_key.begin(), id.public_key.end()));

  write_bytes(dir / "cert.der", id.cert_der);
  auto x509 = run_process({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout",
                           "-text", "-nameopt", "RFC2253"});
  ASSERT_EQ(x509.exit_code, 0) << x509.err;
  const std::string& t = x509.out;
  // The newline ends the match, so a name with more after the id would fail. Subject and issuer
  // are both the device id, as the certificate is self-issued.
  EXPECT_NE(t.find("Subject: CN=" + dev + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Issuer: CN=" + dev + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("DNS:veltrano\n"), std::string::npos) << t;
  // Searching from just past the start of the first match must find no second DNS name.
  EXPECT_EQ(t.find("DNS:", t.find("DNS:veltrano") + 1), std::string::npos) << t;
  EXPECT_NE(t.find("Not Before: Jan  1 00:00:00 2026 GMT"), std::string::npos) << t;
  EXPECT_NE(t.find("Not After : Jan  1 00:00:00 2126 GMT"), std::string::npos) << t;
  EXPECT_NE(t.find("Signature Algorithm: ED25519"), std::string::npos) << t;

  // The two dates as encoded: UTCTime before 2050, GeneralizedTime after.
  auto certasn1 = run_process({"/usr/bin/openssl", "asn1parse", "-inform", "DER", "-in", (dir / "cert.der").string()});
  EXPECT_NE(certasn1.out.find("UTCTIME           :260101000000Z"), std::string::npos) << certasn1.out;
  EXPECT_NE(certasn1.out.find("GENERALIZEDTIME   :21260101000000Z"), std::string::npos) << certasn1.out;

}

TEST(Identity, OpenSslGeneratedKeys) {
  TempDir dir;
  struct Case {
    std::vector<std::string> gen;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"genpkey", "-algorithm", "ed25519"}, ""},
      {{"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "no es Ed25519"},
      {{"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}, "no es Ed25519"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), c.gen.begin(), c.gen.end());
    argv.insert(argv.end(), {"-outform", "DER", "-out", (dir / "k.der").string()});
    auto r = run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Bytes doc = read_bytes(dir / "k.der");
    auto id = make_device_certificate(doc);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ(id->pkcs8.size(), 48u);  // OpenSSL writes version 1 without the public key
      // The document is kept as it came and not rewritten as the 83-byte version 2.
      EXPECT_EQ(Bytes(id->pkcs8.begin(), id->pkcs8.end()), doc);
      EXPECT_EQ(cert_ed25519_key(id->cert_der).value(), id->public_key);
    } else {
      ASSERT_FALSE(id) << c.gen[2];
      EXPECT_EQ(id.error().text(), c.error);
    }
  }
  // The older SEC1 form of an EC key is a private-key document too.
  auto sec1 = run_process({"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-outform", "DER",
                           "-out", (dir / "sec1.der").string()});
  ASSERT_EQ(sec1.exit_code, 0) << sec1.err;
  EXPECT_EQ(make_device_certificate(read_bytes(dir / "sec1.der")).error().text(), "no es Ed25519");
}

TEST(Identity, RefusedDocuments) {
  const auto seed = seed_of(5);
  const auto pub = pub_of(seed);
  SecretBytes good = encode_ed25519_pkcs8_v2(seed, pub);

  const Bytes random_bytes = zu::random_bytes(83);
  auto r = make_device_certificate(random_bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "llave PKCS#8");
  EXPECT_EQ(r.error().chain().size(), 2u);

  EXPECT_EQ(make_device_certificate(Bytes{}).error().outer(), "llave PKCS#8");

  // The header still promises 81 bytes of content, and 80 are left.
  Bytes truncated(good.begin(), good.end() - 1);
  EXPECT_EQ(make_device_certificate(truncated).error().outer(), "llave PKCS#8");

  // A public key that belongs to another private key.
  SecretBytes mismatched = encode_ed25519_pkcs8_v2(seed, pub_of(seed_of(6)));
  auto s = signing_key_from_pkcs8(mismatched);
  ASSERT_FALSE(s);
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(s.error().text().rfind("pkcs8: ", 0), 0u) << s.error().text();
  // The bytes are well formed, so make_device_certificate gives the text of signing_key_from_pkcs8
  // here and not the "llave PKCS#8" it gives for a document it cannot read.
  EXPECT_EQ(make_device_certificate(mismatched).error().text().rfind("pkcs8: ", 0), 0u);

  // Version 1 may not carry the public key.
  Bytes v1_with_public(good.begin(), good.end());
  // Offset 4 is the value of the version integer, right after 30 51 02 01.
  v1_with_public[4] = 0x00;
  EXPECT_EQ(make_device_certificate(v1_with_public).error().outer(), "llave PKCS#8");

  // Forty bytes end inside the seed, which runs from offset 16 to 47.
  for (const Bytes& bad : {random_bytes, truncated, Bytes(good.begin(), good.begin() + 40), v1_with_public}) {
    auto k = signing_key_from_pkcs8(bad);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text().rfind("pkcs8: ", 0), 0u) << k.error().text();
  }
}

// Certificates this library did not make, built with GnuTLS directly.
class ForeignCert : public ::testing::Test {
 protected:
  // Makes a certificate for a fresh key of the given kind, with the subject "someone". With
  // own_signature it is signed by that same key and issuer_cn has no effect; otherwise a second,
  // throwaway Ed25519 key signs it under the name issuer_cn.
  static Bytes make(gnutls_pk_algorithm_t alg, unsigned bits, time_t from, time_t to, const char* issuer_cn,
                    bool own_signature) {
    gnutls_x509_privkey_t key, ca_key;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, alg, bits, 0);
    gnutls_x509_privkey_init(&ca_key);
    gnutls_x509_privkey_generate(ca_key, GNUTLS_PK_EDDSA_ED25519, 0, 0);
    gnutls_x509_crt_t crt, ca;
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial[] = {0x42};
    gnutls_x509_crt_set_serial(crt, serial, 1);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "someone", 7);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_set_activation_time(crt, from);
    gnutls_x509_crt_set_expiration_time(crt, to);
    gnutls_x509_crt_init(&ca);
    // ca is never signed or exported: it serves to hand the issuer name to the signing call below.
    gnutls_x509_crt_set_dn_by_oid(ca, GNUTLS_OID_X520_COMMON_NAME, 0, issuer_cn, static_cast<unsigned>(strlen(issuer_cn)));
    gnutls_x509_crt_set_key(ca, ca_key);
    if (own_signature) {
      EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
    } else {
      EXPECT_EQ(gnutls_x509_crt_sign2(crt, ca, ca_key, GNUTLS_DIG_SHA512, 0), 0);
    }
    gnutls_datum_t out;
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
    // GnuTLS allocated out.data, so the bytes are copied first and the buffer goes back through
    // gnutls_free.
    Bytes der(out.data, out.data + out.size);
    gnutls_free(out.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(key);
    gnutls_x509_privkey_deinit(ca_key);
    return der;
  }
};

TEST_F(ForeignCert, ExpiredForeignIssuerStillGivesItsKey) {
  Bytes der = make(GNUTLS_PK_EDDSA_ED25519, 0, 946684800, 978307200, "Other CA", false);  // 2000 to 2001
  auto key = cert_ed25519_key(der);
  ASSERT_TRUE(key) << key.error().text();
  // Breaking the signature changes nothing.
  der[der.size() - 3] ^= 0xFF;
  auto again = cert_ed25519_key(der);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *key);
}

TEST_F(ForeignCert, OwnCertificateWithBrokenSignature) {
  auto id = generate_device_identity().value();
  Bytes der = id.cert_der;
  der[der.size() - 1] ^= 0x01;  // signature no longer verifies
  EXPECT_EQ(cert_ed25519_key(der).value(), id.public_key);
}

TEST_F(ForeignCert, EcdsaCertificateIsRefused) {
  // Valid from 2026 to 2027 and signed with its own key, so the refusal must come from the kind of
  // key. The issuer name "x" has no effect here.
  Bytes der = make(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 1767225600, 1798761600, "x",
                   true);
  EXPECT_EQ(cert_ed25519_key(der).error().text(), "el certificado no es Ed25519");
}

TEST(CertKey, Unparsable) {
  for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x00}, zu::random_bytes(200)}) {
    auto r = cert_ed25519_key(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("certificado: ", 0), 0u) << r.error().text();
  }
}

// DER by hand: an Ed25519 certificate whose key bit string is 31 bytes.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  // Below 128 the length is one byte; from there on it is 0x81 and one byte, which reaches 255.
  // The whole certificate with a 32-byte key holds 195 bytes, so its length is written 81 C3.
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CertKey, ShortEd25519Key) {
  const Bytes alg = tlv(0x30, tlv(0x06, {0x2B, 0x65, 0x70}));
  const Bytes name = tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0C, {'x'})}))));
  const Bytes validity = tlv(0x30, cat({tlv(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                                        tlv(0x17, Bytes{'2', '7', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})}));
  for (std::size_t key_len : {31u, 32u, 33u}) {
    // A bit string opens with its count of unused bits, so 32 bytes of key make 33 of content.
    Bytes bits = {0x00};
    bits.resize(1 + key_len, 0x11);
    const Bytes spki = tlv(0x30, cat({alg, tlv(0x03, bits)}));
    const Bytes tbs = tlv(0x30, cat({tlv(0xA0, tlv(0x02, {0x02})), tlv(0x02, {0x01}), alg, name, validity, name, spki}));
    // 64 zero bytes will do as the signature: the ForeignCert tests show that it is not checked.
    const Bytes cert = tlv(0x30, cat({tbs, alg, tlv(0x03, Bytes(65, 0))}));
    auto r = cert_ed25519_key(cert);
    if (key_len == 32) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(Bytes(r->begin(), r->end()), Bytes(32, 0x11));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "llave Ed25519 de 32 bytes") << key_len;
    }
  }
}

}  // namespace
}  // namespace zu::net
