// A local stand-in for the rendezvous and relay service, for tests only: WS
// or WSS on 127.0.0.1, the inner TLS with its own Ed25519 key (clients must
// present a certificate), hello/welcome, allow, update, connect answered with
// peer and incoming (or error), and datagrams forwarded between the two
// channels of an introduction. It runs on a thread of its own; its methods
// are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zu/error.hpp"
#include "zu/net/identity.hpp"

namespace zu::net::testing {

struct StandinOptions {
  bool wss = false;
  // Sent to the viewer right after each `peer`: service messages it never asked for.
  int welcomes_after_peer = 0;
  // Sent instead of the `welcome` answer to a host's hello, when not empty.
  std::string host_hello_error;
};

class StandinRelay {
 public:
  static Result<std::unique_ptr<StandinRelay>> start(StandinOptions options = {});
  ~StandinRelay();

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}/desk/v1" (wss with TLS), without a pin.
  std::string url() const;
  // The SHA-256 of the relay's key as 64 hex digits.
  std::string pin_hex() const;
  // The URL with "@" and the pin, as a relay setting names it.
  std::string setting() const;

  // Public keys (hex) of the hosts registered now.
  std::vector<std::string> hosts() const;
  // The allow list a host sent last.
  std::vector<std::string> allow_of(const std::string& host_key_hex) const;
  std::uint64_t datagrams_forwarded() const;
  // Writes these bytes as they are on every connection's stream (frames
  // good or bad); how many connections got them.
  std::size_t inject(std::vector<std::uint8_t> bytes);
  std::uint64_t connections() const;

  struct Impl;

 private:
  explicit StandinRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zu::net::testing
