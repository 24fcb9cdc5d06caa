// Messages between the engine and the rendezvous and relay service: the
// engine writes ToRelay and reads FromRelay; both carry Cands. Each travels as
// the body of one relay frame. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/wire_json.hpp"

namespace zu::sync {

struct Cands {
  std::vector<std::string> local;  // own socket addresses
  std::vector<std::string> srflx;  // server-reflexive addresses
  std::string nat;                 // "cone", "symmetric", "unknown", or empty
  friend bool operator==(const Cands&, const Cands&) = default;
};

enum class RelayRole { Host, Viewer };

struct ToRelayHello {
  RelayRole role = RelayRole::Host;
  std::uint32_t ver = 2;
  Cands cands;
  std::vector<std::string> allow;
  std::string app;
};

struct ToRelayAllow {
  std::vector<std::string> allow;
};

struct ToRelayUpdate {
  Cands cands;
};

struct ToRelayConnect {
  std::uint32_t req = 0;
  std::string host;
  Cands cands;
};

struct ToRelay {
  using Hello = ToRelayHello;
  using Allow = ToRelayAllow;
  using Update = ToRelayUpdate;
  using Connect = ToRelayConnect;
  std::variant<Hello, Allow, Update, Connect> v;
};

struct FromRelayWelcome {
  std::string ip;
  std::uint32_t max_kbps = 0;
  friend bool operator==(const FromRelayWelcome&, const FromRelayWelcome&) = default;
};

struct FromRelayIncoming {
  std::string viewer;
  std::string ip;
  Cands cands;
  std::uint64_t chan = 0;
  std::uint64_t nonce = 0;
  friend bool operator==(const FromRelayIncoming&, const FromRelayIncoming&) = default;
};

struct FromRelayPeer {
  std::uint32_t req = 0;
  std::string ip;
  Cands cands;
  std::uint64_t chan = 0;
  std::uint64_t nonce = 0;
  friend bool operator==(const FromRelayPeer&, const FromRelayPeer&) = default;
};

struct FromRelayError {
  std::uint32_t req = 0;
  std::string code;
  friend bool operator==(const FromRelayError&, const FromRelayError&) = default;
};

struct FromRelay {
  using Welcome = FromRelayWelcome;
  using Incoming = FromRelayIncoming;
  using Peer = FromRelayPeer;
  using Error = FromRelayError;
  std::variant<Welcome, Incoming, Peer, Error> v;
  friend bool operator==(const FromRelay&, const FromRelay&) = default;
};

void cands_to_json_bytes(const Cands& c, std::string& out);
Result<Cands> cands_from_json_value(const wire::Document& doc, const wire::Node& n);

std::string to_relay_to_json_bytes(const ToRelay& m);
Result<FromRelay> from_relay_deserialize(std::string_view body);

// The debug text a log line shows, e.g. `Error { req: 1, code: "offline" }`.
std::string from_relay_debug(const FromRelay& m);

}  // namespace zu::sync
