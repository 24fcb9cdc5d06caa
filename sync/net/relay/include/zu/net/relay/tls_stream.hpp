// TLS 1.3 (GnuTLS) over the binary messages of a WsLink: the byte stream of
// a relay connection. GnuTLS reads from and writes to two buffers; this class
// moves them to and from the WebSocket. Calls come from one executor (the
// connection's strand): one reader and one writer may be active at once.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu/async.hpp"
#include "zu/error.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/relay/websocket.hpp"

namespace zu::net {

class TlsOverWs {
 public:
  // Takes a session its caller set up (role, credentials, priorities) and
  // the link, and owns both.
  TlsOverWs(gnutls_session_t session, std::unique_ptr<WsLink> link);
  ~TlsOverWs();
  TlsOverWs(const TlsOverWs&) = delete;
  TlsOverWs& operator=(const TlsOverWs&) = delete;

  // The TLS error's text, or the verify callback's own (see set_check_error).
  Awaitable<Status> handshake();
  // Appends what arrived; false at the end of the stream.
  Awaitable<Result<bool>> read_some(std::vector<std::uint8_t>& out);
  // Encrypts into the send buffer; nothing goes out before flush().
  Status write(std::span<const std::uint8_t> bytes);
  Awaitable<Status> flush();
  // The closing alert, then the WebSocket's close; outcomes ignored.
  Awaitable<void> shutdown();
  void cancel();

  gnutls_session_t session() const noexcept { return session_; }
  // A certificate check that refuses records its reason here, so the
  // handshake's error names it.
  void set_check_error(Error e) { check_error_ = std::move(e); }
  // What the session needs to outlive it (its credentials).
  std::shared_ptr<const void> keep;

 private:
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);

  gnutls_session_t session_;
  std::unique_ptr<WsLink> link_;
  std::vector<std::uint8_t> in_;
  std::size_t in_at_ = 0;
  std::vector<std::uint8_t> out_;
  std::optional<Error> check_error_;
  bool ended_ = false;
};

// GnuTLS certificate credentials holding this key and certificate. The key
// comes from the identity's PKCS#8 document.
struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  ~TlsCredentials();
};
Result<std::shared_ptr<TlsCredentials>> tls_credentials(const DeviceIdentity& identity, const char* priority);

// The peer's end-entity certificate in a handshake's verify step; empty when none.
std::span<const std::uint8_t> tls_peer_certificate(gnutls_session_t session);

inline constexpr const char* kRelayTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
inline constexpr std::string_view kRelayAlpn = "zudesk-relay/1";
inline constexpr std::string_view kRelayServerName = "zudesk-relay";

}  // namespace zu::net
