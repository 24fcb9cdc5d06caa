// The peer and relay certificate checks, on certificates of our own and foreign ones.
#include <gtest/gtest.h>

#include "zu/crypto.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/peer_verify.hpp"

namespace zu::net {
namespace {

TEST(KeyHolder, AcceptsAnyEd25519CertificateAndHandsOverItsKey) {
  auto id = generate_device_identity().value();
  auto key = KeyHolder{}.check_certificate(id.cert_der);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, id.public_key);
  // 0x30 0x00 is well-formed DER, an empty SEQUENCE, but holds no certificate, so the check must
  // fail rather than hand back a key.
  EXPECT_FALSE(KeyHolder{}.check_certificate(std::vector<std::uint8_t>{0x30, 0x00}));
}

TEST(KeyHolder, OnlyEd25519SignaturesAndNoTls12) {
  KeyHolder h;
  // 0x0807 is the TLS 1.3 code point for ed25519; its neighbour 0x0808 in the refused list is
  // ed448.
  EXPECT_TRUE(h.check_tls13_scheme(0x0807));
  for (std::uint16_t other : {0x0403, 0x0804, 0x0808}) EXPECT_EQ(h.check_tls13_scheme(other).error().text(), "solo Ed25519");
  EXPECT_FALSE(h.check_tls12_signature());
}

TEST(PinnedRelay, TheDigestOfTheKeyMustMatch) {
  auto relay = generate_device_identity().value();
  // The pin covers the raw public key, not the certificate's DER bytes.
  const auto pin = crypto::sha256(std::span<const std::uint8_t>(relay.public_key));
  EXPECT_EQ(PinnedRelay(KeyHolder{}, pin).check_certificate(relay.cert_der).value(), relay.public_key);
  auto wrong = pin;
  // Flipping one bit of the last digest byte catches a comparison that stops early.
  wrong[31] ^= 1;
  EXPECT_EQ(PinnedRelay(KeyHolder{}, wrong).check_certificate(relay.cert_der).error().text(),
            "el relevo no tiene la llave esperada");
}

}  // namespace
}  // namespace zu::net
