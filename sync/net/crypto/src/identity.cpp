/*
 * Turns private-key documents into device identities and signing keys, and reads Ed25519 public
 * keys back out of certificates. A document goes through read_pkcs8 first; certificate_seed hands
 * other forms to OpenSSL, while signing_key_from_pkcs8 does not. Both paths end in a 32-byte seed,
 * from which libsodium derives the public key. The device id, and with it the certificate's common
 * name, and the serial follow from that key, so one seed gives one identity. GnuTLS builds and
 * parses the certificates, but the subject key is taken with the DER reader.
 */
#include "zu/net/identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "der.hpp"
#include "sodium_init.hpp"
#include "zu/crypto.hpp"
#include "zu/random.hpp"

namespace zu::net {

namespace {

// One symbol for each 5-bit value, without I, L, O and U. The order is part of the id format:
// moving a symbol changes existing device ids.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Seed storage that is overwritten when it leaves scope, on early error returns too.
struct WipedSeed {
  std::array<std::uint8_t, 32> bytes{};
  ~WipedSeed() { secure_wipe(bytes.data(), bytes.size()); }
};

// What our own reader makes of a private-key document.
struct Pkcs8 {
  // Tells certificate_seed whether OpenSSL may try: Ed25519 is final, the other two are handed on.
  // A document is usable only with kind Ed25519 and an empty reason; the seed may already be
  // filled when a later check fails.
  enum class Kind { NotPkcs8, OtherAlgorithm, Ed25519 };
  Kind kind = Kind::NotPkcs8;
  std::string reason;  // why it is no usable Ed25519 document
  WipedSeed seed;
  std::optional<PublicKey32> public_key;
};

// PKCS#8 (RFC 5958) for Ed25519 (RFC 8410): version 0 or 1, the algorithm
// without parameters, the seed wrapped in an inner OCTET STRING, optional
// attributes, and (version 1 only) the public key as [1] BIT STRING.
void read_pkcs8(std::span<const std::uint8_t> bytes, Pkcs8& out) {
  out.kind = Pkcs8::Kind::NotPkcs8;
  der::Reader top(bytes);
  auto body = top.expect(der::kSequence);
  if (!body || !top.empty()) {
    out.reason = "not a DER private-key document";
    return;
  }
  der::Reader r(*body);
  auto version = r.expect(der::kInteger);
  if (!version || version->size() != 1 || (*version)[0] > 1) {
    out.reason = "unsupported PKCS#8 version";
    return;
  }
  auto alg = r.expect(der::kSequence);
  if (!alg) {
    out.reason = "missing algorithm identifier";
    return;
  }
  der::Reader alg_reader(*alg);
  auto oid = alg_reader.expect(der::kOid);
  if (!oid) {
    out.reason = "missing algorithm identifier";
    return;
  }
  if (!der::is_ed25519_oid(*oid)) {
    out.kind = Pkcs8::Kind::OtherAlgorithm;
    out.reason = "not an Ed25519 key";
    return;
  }
  // From here on a failed check is reported as an error of an Ed25519 document, and OpenSSL gets
  // no second try at it.
  out.kind = Pkcs8::Kind::Ed25519;
  if (!alg_reader.empty()) {
    out.reason = "unexpected algorithm parameters";
    return;
  }
  auto priv = r.expect(der::kOctetString);
  if (!priv) {
    out.reason = "missing private key";
    return;
  }
  der::Reader priv_reader(*priv);
  auto seed = priv_reader.expect(der::kOctetString);
  // The outer OCTET STRING holds a second one: 04 20 and the seed, 34 bytes in all, with nothing
  // after it.
  if (!seed || seed->size() != 32 || !priv_reader.empty()) {
    out.reason = "private key is not 32 bytes";
    return;
  }
  std::copy(seed->begin(), seed->end(), out.seed.bytes.begin());
  if (r.peek_tag() == 0xA0 && !r.next()) {  // attributes, not used
    out.reason = "malformed attributes";
    return;
  }
  if (r.peek_tag() == 0x81) {
    auto bits = r.next();
    // The stored number is one less than the version's name: 0 is version 1, which has no public
    // key field, and 1 is version 2.
    if ((*version)[0] != 1) {
      out.reason = "public key in a version 1 document";
      return;
    }
    // 33 bytes: the count of unused bits, which must be 0, then the key.
    if (!bits || bits->content.size() != 33 || bits->content[0] != 0) {
      out.reason = "public key is not 32 bytes";
      return;
    }
    PublicKey32 pk{};
    std::copy(bits->content.begin() + 1, bits->content.end(), pk.begin());
    out.public_key = pk;
  }
  if (!r.empty()) {
    out.reason = "trailing data in the document";
    return;
  }
  out.reason.clear();
}

// Reports the oldest error in OpenSSL's queue and empties the queue, so that a later failure is
// not explained by leftovers.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown key format";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Other DER private-key forms (SEC1, PKCS#1, ...), through OpenSSL's decoder.
std::unique_ptr<EVP_PKEY, EvpKeyFree> openssl_private_key(std::span<const std::uint8_t> bytes) {
  // The decoder advances the pointer it is given, hence the separate variable. On failure the
  // errors stay queued for openssl_reason.
  const unsigned char* p = bytes.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
  if (key) ERR_clear_error();  // failed attempts of other decoders
  return std::unique_ptr<EVP_PKEY, EvpKeyFree>(key);
}

PublicKey32 public_of_seed(std::span<const std::uint8_t, 32> seed) {
  detail::ensure_sodium();
  PublicKey32 pk{};
  // libsodium's secret key is 64 bytes, the seed followed by the public key, so this scratch copy
  // is as sensitive as the seed.
  SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

// The seed of an Ed25519 key in any document this library accepts, with the
// errors of make_device_certificate.
Status certificate_seed(std::span<const std::uint8_t> pkcs8, WipedSeed& seed) {
  Pkcs8 doc;
  read_pkcs8(pkcs8, doc);
  if (doc.kind == Pkcs8::Kind::Ed25519) {
    if (!doc.reason.empty()) return fail(Error(doc.reason).context("llave PKCS#8"));
    seed.bytes = doc.seed.bytes;
    // The stored public key is optional, but if present it must match the one derived from the
    // seed; it is never used in its place.
    if (doc.public_key && *doc.public_key != public_of_seed(seed.bytes)) {
      return fail("pkcs8: the public key does not belong to the private key");
    }
    return {};
  }
  auto key = openssl_private_key(pkcs8);
  if (!key) {
    // For a document that names another algorithm the decoder's error tells more; otherwise the
    // objection of read_pkcs8 is kept. The reason is taken before the queue is cleared.
    const std::string reason = doc.kind == Pkcs8::Kind::OtherAlgorithm ? openssl_reason() : doc.reason;
    ERR_clear_error();
    if (doc.kind == Pkcs8::Kind::OtherAlgorithm) return fail(reason);
    return fail(Error(reason).context("llave PKCS#8"));
  }
  // Decoding alone is not enough: an RSA or P-256 key loads well and is turned away here.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("no es Ed25519");
  std::size_t len = seed.bytes.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.bytes.data(), &len) != 1 || len != 32) {
    return fail(openssl_reason());
  }
  return {};
}

std::string gnutls_reason(int code) { return gnutls_strerror(code); }

// Owns a GnuTLS handle from the moment init fills it; null means nothing to release, so returning
// after a failed init is fine.
struct GnutlsCert {
  gnutls_x509_crt_t crt = nullptr;
  ~GnutlsCert() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};
struct GnutlsKey {
  gnutls_x509_privkey_t key = nullptr;
  ~GnutlsKey() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

// Builds a self-signed X.509 v3 certificate, the device id as common name. Dates are constants,
// the serial comes from the key and Ed25519 signatures are deterministic, so equal inputs give
// equal bytes.
Result<std::vector<std::uint8_t>> build_certificate(std::span<const std::uint8_t, 32> seed, const PublicKey32& pub,
                                                    const std::string& device_id) {
  GnutlsKey key;
  int rc = gnutls_x509_privkey_init(&key.key);
  if (rc < 0) return fail(gnutls_reason(rc));
  gnutls_datum_t x{const_cast<unsigned char*>(pub.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  rc = gnutls_x509_privkey_import_ecc_raw(key.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc < 0) return fail(gnutls_reason(rc));

  GnutlsCert cert;
  if ((rc = gnutls_x509_crt_init(&cert.crt)) < 0) return fail(gnutls_reason(rc));
  // A serial from the key keeps the rebuilt certificate the same at every start.
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(pub));
  std::array<std::uint8_t, 8> serial{};
  std::copy(digest.begin() + 16, digest.begin() + 24, serial.begin());
  // Clearing the top bit keeps the DER integer positive; setting the next keeps the first byte
  // nonzero, so the serial stays 8 bytes long. 0xFF becomes 0x7F and 0x00 becomes 0x40.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x40);
  const auto not_before = static_cast<time_t>(kCertNotBefore);
  const auto not_after = static_cast<time_t>(kCertNotAfter);
  // The chain stops at the first failing call, whose code is left in rc for the message. Signing
  // must come last, since the signature covers the fields set before it.
  if ((rc = gnutls_x509_crt_set_version(cert.crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(cert.crt, serial.data(), serial.size())) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 0, device_id.data(),
                                          static_cast<unsigned>(device_id.size()))) < 0 ||
      (rc = gnutls_x509_crt_set_key(cert.crt, key.key)) < 0 ||
      (rc = gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_DNSNAME, kCertDnsName.data(),
                                                 static_cast<unsigned>(kCertDnsName.size()), GNUTLS_FSAN_SET)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(cert.crt, not_before)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(cert.crt, not_after)) < 0 ||
      (rc = gnutls_x509_crt_sign2(cert.crt, cert.crt, key.key, GNUTLS_DIG_SHA512, 0)) < 0) {
    return fail(gnutls_reason(rc));
  }
  // GnuTLS allocates the output, so it is copied into the vector and then released with
  // gnutls_free.
  gnutls_datum_t out{nullptr, 0};
  if ((rc = gnutls_x509_crt_export2(cert.crt, GNUTLS_X509_FMT_DER, &out)) < 0) return fail(gnutls_reason(rc));
  std::vector<std::uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

}  // namespace

// Writes the fixed 83-byte layout: 16 header bytes, the seed, 3 bytes of tag, length and
// unused-bit count, the public key. The outer length 0x51 is 81, the total less its own two bytes.
// The caller must pass a matching pair, or reading the document back fails.
SecretBytes encode_ed25519_pkcs8_v2(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key) {
  static constexpr std::uint8_t kHead[] = {0x30, 0x51,                                // SEQUENCE, 81 bytes
                                           0x02, 0x01, 0x01,                          // version 2
                                           0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70,  // Ed25519
                                           0x04, 0x22, 0x04, 0x20};                   // the seed
  static constexpr std::uint8_t kPublic[] = {0x81, 0x21, 0x00};                       // [1] BIT STRING
  SecretBytes out;
  out.reserve(83);
  out.insert(out.end(), std::begin(kHead), std::end(kHead));
  out.insert(out.end(), seed.begin(), seed.end());
  out.insert(out.end(), std::begin(kPublic), std::end(kPublic));
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

// The new key goes through the same parsing and pair check as a stored one, so a generated
// identity can be loaded again from its pkcs8 bytes.
Result<DeviceIdentity> generate_device_identity() {
  detail::ensure_sodium();
  WipedSeed seed;
  random_fill(seed.bytes);
  const PublicKey32 pub = public_of_seed(seed.bytes);
  return make_device_certificate(encode_ed25519_pkcs8_v2(seed.bytes, pub));
}

// Only the seed decides the identity. The document is kept byte for byte as given, not re-encoded,
// even when it came in another DER form.
Result<DeviceIdentity> make_device_certificate(std::span<const std::uint8_t> pkcs8) {
  WipedSeed seed;
  ZU_TRY(certificate_seed(pkcs8, seed));
  DeviceIdentity id;
  id.public_key = public_of_seed(seed.bytes);
  id.cert_der = ZU_TRY(build_certificate(seed.bytes, id.public_key, device_id_from_key(id.public_key)));
  id.pkcs8.assign(pkcs8.begin(), pkcs8.end());
  return id;
}

// Encodes the first 80 bits of the key's SHA-256 as 16 symbols of 5 bits.
std::string device_id_from_key(std::span<const std::uint8_t, 32> public_key) {
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(public_key));
  std::string id;
  id.reserve(16);
  for (std::size_t i = 0; i < 16; ++i) {
    // Bits [5i, 5i + 5) of the first 80, counted from the most significant.
    const std::size_t bit = i * 5;
    // A group may straddle two bytes, so both are joined into 16 bits. For i = 1 the group starts
    // at bit 5 and the shift is 6, leaving bits 5 to 9. The last starts at bit 75 and reads bytes
    // 9 and 10.
    const unsigned two = (static_cast<unsigned>(digest[bit / 8]) << 8) | digest[bit / 8 + 1];
    const unsigned group = (two >> (11 - bit % 8)) & 0x1F;
    id.push_back(kCrockford[group]);
  }
  return id;
}

// Puts a dash between groups of four: 16 characters become 19, as in ABCD-EFGH-JKMN-PQRS. A
// shorter last group is kept as it is, and empty text stays empty.
std::string format_device_id(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); i += 4) {
    if (i) out.push_back('-');
    out.append(id.substr(i, 4));
  }
  return out;
}

// GnuTLS must first accept the whole certificate; only then does the DER reader walk to the
// subject key. Signature, names and dates are not judged here.
Result<PublicKey32> cert_ed25519_key(std::span<const std::uint8_t> cert_der) {
  GnutlsCert cert;
  int rc = gnutls_x509_crt_init(&cert.crt);
  if (rc < 0) return fail("certificado: " + gnutls_reason(rc));
  if (cert_der.size() > 0xFFFFFFFFu) return fail("certificado: too large");
  gnutls_datum_t datum{const_cast<unsigned char*>(cert_der.data()), static_cast<unsigned>(cert_der.size())};
  if ((rc = gnutls_x509_crt_import(cert.crt, &datum, GNUTLS_X509_FMT_DER)) < 0) {
    return fail("certificado: " + gnutls_reason(rc));
  }
  // The key is read from the DER itself, so nothing about it is checked but
  // its algorithm and length.
  der::Reader outer(cert_der);
  auto certificate = outer.expect(der::kSequence);
  std::optional<std::span<const std::uint8_t>> spki;
  if (certificate) {
    der::Reader c(*certificate);
    if (auto tbs = c.expect(der::kSequence)) {
      der::Reader t(*tbs);
      if (t.peek_tag() == 0xA0) t.next();  // version
      // The order is that of the certificate's fields: serial, signature algorithm, issuer,
      // validity, subject. Each expect() moves the reader on, so dropping or swapping one would
      // take the wrong SEQUENCE for the key info.
      const bool ok = t.expect(der::kInteger) && t.expect(der::kSequence) && t.expect(der::kSequence) &&
                      t.expect(der::kSequence) && t.expect(der::kSequence);
      if (ok) spki = t.expect(der::kSequence);
    }
  }
  if (!spki) return fail("certificado: malformed subject public key info");
  der::Reader s(*spki);
  auto alg = s.expect(der::kSequence);
  auto bits = s.expect(der::kBitString);
  if (!alg || !bits) return fail("certificado: malformed subject public key info");
  der::Reader a(*alg);
  auto oid = a.expect(der::kOid);
  if (!oid || !der::is_ed25519_oid(*oid)) return fail("el certificado no es Ed25519");
  if (bits->size() != 33 || (*bits)[0] != 0) return fail("llave Ed25519 de 32 bytes");
  PublicKey32 key{};
  std::copy(bits->begin() + 1, bits->end(), key.begin());
  return key;
}

// Expands the seed into libsodium's 64-byte secret key. sign() reads all of it, so secret_ must
// have been filled here first.
Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  detail::ensure_sodium();
  Ed25519SigningKey key;
  key.secret_.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

Signature64 Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature64 sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

Signature64 Ed25519SigningKey::sign(std::string_view message) const {
  return sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// Stricter than make_device_certificate: there is no OpenSSL fallback, so an Ed25519 key in
// another DER form is refused. The returned key is always derived from the seed.
Result<Ed25519SigningKey> signing_key_from_pkcs8(std::span<const std::uint8_t> pkcs8) {
  Pkcs8 doc;
  read_pkcs8(pkcs8, doc);
  if (doc.kind != Pkcs8::Kind::Ed25519) return fail("pkcs8: " + (doc.reason.empty() ? "not an Ed25519 key" : doc.reason));
  if (!doc.reason.empty()) return fail("pkcs8: " + doc.reason);
  Ed25519SigningKey key = Ed25519SigningKey::from_seed(doc.seed.bytes);
  if (doc.public_key && *doc.public_key != key.public_key()) {
    return fail("pkcs8: the public key does not belong to the private key");
  }
  return key;
}

}  // namespace zu::net
