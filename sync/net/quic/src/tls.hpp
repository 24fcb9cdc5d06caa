// GnuTLS credentials and sessions for the peer QUIC connections (TLS 1.3
// only, Ed25519 only, certificates on both sides). Credentials are shared
// read-only between sessions; a session belongs to one connection.
#pragma once

#include <gnutls/gnutls.h>

#include <functional>
#include <string>

#include "zu/net/quic/endpoint.hpp"

namespace zu::net {

// The check of the peer's end-entity certificate inside the handshake: its
// refusal fails the handshake with its message. GnuTLS itself checks no
// peer certificate, so this is the only gate.
using CertificateCheck = std::function<Result<PublicKey32>(std::span<const std::uint8_t>)>;

struct TlsSetup {
  CertificateCheck check;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::string alpn;
  ~TlsSetup();
};

// With the KeyHolder check unless another is given.
Result<std::shared_ptr<const TlsSetup>> make_tls_setup(const DeviceIdentity& identity, std::string_view alpn,
                                                       CertificateCheck check = {});

}  // namespace zu::net
