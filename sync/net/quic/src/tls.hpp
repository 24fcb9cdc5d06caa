// GnuTLS credentials and sessions for the peer QUIC connections (TLS 1.3
// only, Ed25519 only, certificates on both sides). Credentials are shared
// read-only between sessions; a session belongs to one connection.
#pragma once

#include <gnutls/gnutls.h>

#include <string>

#include "zu/net/quic/endpoint.hpp"

namespace zu::net {

struct TlsSetup {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::string alpn;
  ~TlsSetup();
};

Result<std::shared_ptr<const TlsSetup>> make_tls_setup(const DeviceIdentity& identity, std::string_view alpn);

}  // namespace zu::net
