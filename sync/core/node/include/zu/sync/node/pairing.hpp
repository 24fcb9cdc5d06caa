// Pairing as the node runs it: starting a session with its code and link,
// reporting and cancelling it, the LAN announcement that says whether it is
// open, the host side of the exchange (on a connection the accept loop hands
// over) and the joining side (finding the host, the exchange, adopting the
// group), plus the background task that records the devices found on the
// LAN. Synchronous calls that wait on the network run on the blocking pool;
// none holds a node lock across a wait. Pure helpers are safe anywhere.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/net/mdns/mdns.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/sync/node/node.hpp"
#include "zu/sync/store/config.hpp"

namespace zu::sync {

// The maker's pairing page; the query after "#1?" never reaches its server.
inline constexpr std::string_view kPairLinkBase = "https://pair.veltrano.app/sync/pair/#1";
inline constexpr std::uint16_t kPairLinkDefaultPort = kDefaultPort;

// A session exists, is open (pairing_session_open) and this device has not
// been revoked. The accept loop hands a non-member to pair_host_session only then.
bool node_pairing_open(NodeState& node);

// {open, state, expires_secs, name, error, attempts}, or {open:false, state:"none"}.
json::Value pair_status_value(const std::optional<PairingSession>& session, std::chrono::steady_clock::time_point now);
json::Value node_pair_status(NodeState& node);
// Drops the session and announces again.
void node_pair_cancel(NodeState& node);

struct PairStarted {
  std::string code;
  std::string link;
  std::uint64_t expires_secs = 0;
};
// Makes sure of a group, refuses "revoked" and "not_trusted", reuses the open
// session when `fresh` is false, else starts a new one (and announces it).
Result<PairStarted> node_pair_start(NodeState& node, bool fresh);

// The link: base "?h=" H "&p=" P "&t=" T "&d=" D "&f=" F "&n=" N.
std::string pair_link(std::string_view base, const std::vector<std::string>& own_addrs, std::uint16_t port,
                      std::span<const std::uint8_t> token, std::string_view device_id, std::string_view fingerprint16,
                      std::string_view name);
// Link token: white space trimmed, trailing "=" dropped, strict URL-safe
// Base64 without padding. Error "bad_link".
Result<std::vector<std::uint8_t>> decode_link_field(std::string_view text);
// Message fields: strict standard Base64 with padding. Error "base64".
Result<std::vector<std::uint8_t>> decode_base64_field(std::string_view text);

// What the joiner reads off its input.
struct PairInput {
  std::string method;    // "code" or "link"
  std::string password;  // the 8 digits, or the token's hex
  std::vector<SocketAddress> addrs;
  std::optional<std::string> fingerprint;  // lower case
};
// Errors "bad_code_format", "bad_link".
Result<PairInput> parse_pair_input(std::string_view input);

// The TXT pairs after `id`: g, pair, n, v.
net::TxtPairs node_mdns_txt(NodeState& node);
// (Re)publishes this device's announcement when mDNS is on; a failed start
// is logged ("mDNS: ...") and tried again at the next call.
void node_mdns_advertise(NodeState& node, const net::MdnsOptions& options = {});

// The host side of one exchange on an accepted connection of a non-member. A
// key the group revoked gets a "revoked" reject before the key exchange,
// without an attempt counted.
Status pair_host_session(NodeState& node, std::shared_ptr<net::QuicConnection> conn,
                         std::array<std::uint8_t, 32> peer_key);

struct PairJoinOptions {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds frame{10'000};
  std::chrono::milliseconds lan_search{6'000};
  net::MdnsOptions mdns;
};
// The joining side: the host's name, or the error word the API returns
// ("revoked" when the host's group revoked this device).
Result<std::string> node_pair_join(NodeState& node, std::shared_ptr<net::QuicEndpoint> endpoint, std::string_view input,
                                   std::optional<SocketAddress> host, const PairJoinOptions& options = {});

// Until `stop` holds: announces again whenever whether a pairing is open
// changes, so pair=1 goes once the pairing ends, expires, uses its attempts
// or this device is revoked. Returns at once while mDNS is off.
void mdns_pairing_task(NodeState& node, const std::function<bool()>& stop);

// Found and Lost devices as the browse task reports them: the device id and
// its IPv4 socket addresses in the announcement's order.
struct LanCallbacks {
  std::function<void(std::string device_id, std::vector<SocketAddress> addrs)> found;
  std::function<void(std::string device_id)> lost;
};
// Until `stop` holds or the browser ends: browses while mDNS is on, and calls
// back for every found device (changed or not; the owner compares) and lost one.
void mdns_browse_task(NodeState& node, LanCallbacks callbacks, const std::function<bool()>& stop,
                      const net::MdnsOptions& options = {});

}  // namespace zu::sync
