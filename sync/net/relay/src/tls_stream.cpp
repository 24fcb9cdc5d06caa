/*
 * Carries a GnuTLS session inside binary WebSocket messages, builds the device's TLS credentials
 * and reads the peer's certificate. GnuTLS itself touches only two memory buffers, through the
 * push and pull callbacks; the coroutines do the real traffic by adding link messages to the input
 * buffer and sending the output buffer in pieces. Writing therefore only encrypts into memory, and
 * nothing reaches the peer until a flush. When the link ends, a flag makes pull report end of file
 * to GnuTLS.
 */
#include "zu/net/relay/tls_stream.hpp"

#include <gnutls/abstract.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zu::net {

namespace {
// One WebSocket message carries at most this much, so a large batch goes out in pieces.
constexpr std::size_t kMessageBytes = 256 * 1024;

Error tls_error(int rv) { return Error(gnutls_strerror(rv)); }
}  // namespace

// Takes ownership of the session. GnuTLS keeps this object's address for its callbacks, so the
// object must not move while the session lives.
TlsOverWs::TlsOverWs(gnutls_session_t session, std::unique_ptr<WsLink> link)
    : session_(session), link_(std::move(link)) {
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &TlsOverWs::push);
  gnutls_transport_set_pull_function(session_, &TlsOverWs::pull);
}

TlsOverWs::~TlsOverWs() { gnutls_deinit(session_); }

// Accepts all the bytes at once and never reports a full buffer; the waiting for the network
// happens in flush.
ssize_t TlsOverWs::push(gnutls_transport_ptr_t self, const void* data, size_t size) {
  auto* t = static_cast<TlsOverWs*>(self);
  const auto* p = static_cast<const std::uint8_t*>(data);
  t->out_.insert(t->out_.end(), p, p + size);
  return static_cast<ssize_t>(size);
}

ssize_t TlsOverWs::pull(gnutls_transport_ptr_t self, void* data, size_t size) {
  auto* t = static_cast<TlsOverWs*>(self);
  const std::size_t have = t->in_.size() - t->in_at_;
  if (have == 0) {
    if (t->ended_) return 0;
    // With -1 and EAGAIN, GnuTLS returns GNUTLS_E_AGAIN, which tells handshake and read_some to
    // await another message. Returning 0 here would mean end of file.
    gnutls_transport_set_errno(t->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(have, size);
  std::memcpy(data, t->in_.data() + t->in_at_, n);
  // GnuTLS may ask for less than is held. With 100 bytes held and a request for 5, the offset
  // moves to 5 and the next pull goes on from there.
  t->in_at_ += n;
  if (t->in_at_ == t->in_.size()) {
    t->in_.clear();
    t->in_at_ = 0;
  }
  return static_cast<ssize_t>(n);
}

Awaitable<Status> TlsOverWs::handshake() {
  for (;;) {
    const int rv = gnutls_handshake(session_);
    // Flushed before the result is looked at: a finished handshake may have left its last message
    // in the buffer and a failed one its alert, and waiting for an answer to unsent bytes would
    // stall both sides.
    if (auto sent = co_await flush(); !sent) co_return sent;
    if (rv == GNUTLS_E_SUCCESS) co_return Status{};
    if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) {
      // A stored check_error_ takes the place of GnuTLS's general text.
      if (check_error_) co_return fail(*check_error_);
      co_return fail(tls_error(rv));
    }
    if (rv == GNUTLS_E_INTERRUPTED) continue;
    auto msg = co_await link_->read_binary();
    if (!msg) co_return fail(std::move(msg).error());
    if (!*msg) {
      ended_ = true;
      continue;  // GnuTLS sees the end and fails the handshake
    }
    in_.insert(in_.end(), (*msg)->begin(), (*msg)->end());
  }
}

// Appends decrypted bytes to the output and returns true, or returns false at the end of the
// stream. It waits on the link only when GnuTLS has no complete record to give.
Awaitable<Result<bool>> TlsOverWs::read_some(std::vector<std::uint8_t>& out) {
  std::uint8_t buf[16 * 1024];
  for (;;) {
    const ssize_t rv = gnutls_record_recv(session_, buf, sizeof buf);
    if (rv > 0) {
      out.insert(out.end(), buf, buf + rv);
      // Take whatever else is already decrypted without another wait.
      while (gnutls_record_check_pending(session_) > 0) {
        const ssize_t more = gnutls_record_recv(session_, buf, sizeof buf);
        // This only stops the draining; the bytes gathered so far are still returned.
        if (more <= 0) break;
        out.insert(out.end(), buf, buf + more);
      }
      co_return true;
    }
    if (rv == 0) co_return false;
    if (rv == GNUTLS_E_INTERRUPTED) continue;
    // The link ended without a TLS closing alert. That counts as a normal end here, not as an
    // error.
    if (rv == GNUTLS_E_PREMATURE_TERMINATION && ended_) co_return false;
    if (rv != GNUTLS_E_AGAIN) co_return fail(tls_error(static_cast<int>(rv)));
    auto msg = co_await link_->read_binary();
    if (!msg) co_return fail(std::move(msg).error());
    if (!*msg) {
      ended_ = true;
      continue;
    }
    in_.insert(in_.end(), (*msg)->begin(), (*msg)->end());
  }
}

// Encrypts into the output buffer; the caller must flush afterwards. One send takes at most one
// record, hence the loop: with records of 16384 bytes, 40000 bytes go as 16384, 16384 and 7232.
Status TlsOverWs::write(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t rv = gnutls_record_send(session_, bytes.data() + at, bytes.size() - at);
    if (rv == GNUTLS_E_INTERRUPTED || rv == GNUTLS_E_AGAIN) continue;
    if (rv < 0) return fail(tls_error(static_cast<int>(rv)));
    if (rv == 0) return fail("escribir: cero bytes");
    at += static_cast<std::size_t>(rv);
  }
  return {};
}

// Sends pieces until the buffer is empty: 600 KiB go as 256, 256 and 88 KiB. Each piece leaves the
// buffer before the wait, so bytes pushed meanwhile are kept and go out on a later pass.
Awaitable<Status> TlsOverWs::flush() {
  while (!out_.empty()) {
    std::vector<std::uint8_t> piece;
    if (out_.size() <= kMessageBytes) {
      piece.swap(out_);
    } else {
      piece.assign(out_.begin(), out_.begin() + kMessageBytes);
      out_.erase(out_.begin(), out_.begin() + kMessageBytes);
    }
    if (auto sent = co_await link_->write_binary(std::move(piece)); !sent) co_return sent;
  }
  co_return Status{};
}

Awaitable<void> TlsOverWs::shutdown() {
  // Queues the closing alert without waiting for the peer's own; the flush must come before the
  // link is closed or the alert would be lost.
  gnutls_bye(session_, GNUTLS_SHUT_WR);
  (void)co_await flush();
  co_await link_->close();
}

void TlsOverWs::cancel() { link_->cancel(); }

TlsCredentials::~TlsCredentials() {
  // Either pointer can still be null when tls_credentials gave up halfway.
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
}

Result<std::shared_ptr<TlsCredentials>> tls_credentials(const DeviceIdentity& identity, const char* priority) {
  auto out = std::make_shared<TlsCredentials>();
  if (int rv = gnutls_priority_init(&out->priority, priority, nullptr); rv < 0) return fail(tls_error(rv));
  if (int rv = gnutls_certificate_allocate_credentials(&out->cred); rv < 0) return fail(tls_error(rv));
  // The document must be a valid Ed25519 key; its seed sits at offset 16 in
  // both PKCS#8 versions the identity accepts.
  ZU_TRY(signing_key_from_pkcs8(identity.pkcs8));
  // The seed ends at 16 + 32 = 48, so a shorter document would put the span past the end of the
  // buffer.
  if (identity.pkcs8.size() < 48) return fail("llave PKCS#8");
  const std::span<const std::uint8_t> seed(identity.pkcs8.data() + 16, 32);
  gnutls_privkey_t key = nullptr;
  gnutls_privkey_init(&key);
  gnutls_datum_t x{const_cast<unsigned char*>(identity.public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  if (int rv = gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv < 0) {
    // The key belongs to this function until the credentials accept it, so each failure from here
    // on frees it.
    gnutls_privkey_deinit(key);
    return fail(tls_error(rv).context("llave"));
  }
  gnutls_pcert_st pcert;
  gnutls_datum_t der{const_cast<unsigned char*>(identity.cert_der.data()),
                     static_cast<unsigned>(identity.cert_der.size())};
  if (int rv = gnutls_pcert_import_x509_raw(&pcert, &der, GNUTLS_X509_FMT_DER, 0); rv < 0) {
    gnutls_privkey_deinit(key);
    return fail(tls_error(rv).context("certificado"));
  }
  // The credentials take over the certificate's contents and the key.
  if (int rv = gnutls_certificate_set_key(out->cred, nullptr, 0, &pcert, 1, key); rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(key);
    return fail(tls_error(rv));
  }
  return out;
}

// The first entry is the peer's own certificate. The span points into the session's memory and
// must not outlive it; it is empty when the peer sent none.
std::span<const std::uint8_t> tls_peer_certificate(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return {};
  return {certs[0].data, certs[0].size};
}

}  // namespace zu::net
