#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <algorithm>

#include "zu/net/peer_verify.hpp"

namespace zu::net {

namespace {
// TLS 1.3 only and Ed25519 the only signature scheme offered or accepted;
// no middlebox compatibility records, which QUIC does not carry.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

Error tls_error(std::string_view what, int rv) { return Error(std::string(what) + ": " + gnutls_strerror(rv)); }

// The seed of the PKCS#8 documents the identity accepts (v1 and v2 share the
// first 16 bytes' layout: version, algorithm, OCTET STRING of OCTET STRING).
bool seed_of(std::span<const std::uint8_t> pkcs8, std::span<const std::uint8_t>& seed) {
  static constexpr std::uint8_t kMid[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  if (pkcs8.size() < 48 || pkcs8[0] != 0x30 || !std::equal(std::begin(kMid), std::end(kMid), pkcs8.begin() + 5))
    return false;
  seed = pkcs8.subspan(16, 32);
  return true;
}
}  // namespace

TlsSetup::~TlsSetup() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
}

Result<std::shared_ptr<const TlsSetup>> make_tls_setup(const DeviceIdentity& identity, std::string_view alpn,
                                                       CertificateCheck check) {
  auto setup = std::make_shared<TlsSetup>();
  setup->check = check ? std::move(check) : [](std::span<const std::uint8_t> der) {
    return KeyHolder{}.check_certificate(der);
  };
  setup->alpn = std::string(alpn);
  if (int rv = gnutls_priority_init(&setup->priority, kPriority, nullptr); rv < 0) return fail(tls_error("TLS", rv));
  if (int rv = gnutls_certificate_allocate_credentials(&setup->cred); rv < 0) return fail(tls_error("TLS", rv));

  std::span<const std::uint8_t> seed;
  if (!seed_of(identity.pkcs8, seed)) return fail("llave PKCS#8");
  gnutls_privkey_t key = nullptr;
  gnutls_privkey_init(&key);
  gnutls_datum_t x{const_cast<unsigned char*>(identity.public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  if (int rv = gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv < 0) {
    gnutls_privkey_deinit(key);
    return fail(tls_error("llave", rv));
  }
  auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_malloc(sizeof(gnutls_pcert_st)));
  gnutls_datum_t der{const_cast<unsigned char*>(identity.cert_der.data()),
                     static_cast<unsigned>(identity.cert_der.size())};
  if (int rv = gnutls_pcert_import_x509_raw(pcert, &der, GNUTLS_X509_FMT_DER, 0); rv < 0) {
    gnutls_free(pcert);
    gnutls_privkey_deinit(key);
    return fail(tls_error("certificado", rv));
  }
  // The credentials take the certificate's contents and the key; the array
  // that held the certificate is copied and stays ours.
  const int rv = gnutls_certificate_set_key(setup->cred, nullptr, 0, pcert, 1, key);
  if (rv < 0) {
    gnutls_pcert_deinit(pcert);
    gnutls_privkey_deinit(key);
  }
  gnutls_free(pcert);
  if (rv < 0) return fail(tls_error("TLS", rv));
  return std::shared_ptr<const TlsSetup>(std::move(setup));
}

}  // namespace zu::net
