// Which relays and STUN servers the engine uses, as part of its configuration:
// the relay setting's grammar, the built-in relay and STUN lists, what a relay
// endpoint's URL gives (read by common's URL parser), and the one rule for
// reading a 32-byte key written as 64 hex digits. Pure functions, safe from any
// thread; nothing here reports an error (what is unusable is left out).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu::sync {

using Key32 = std::array<std::uint8_t, 32>;

struct RelayEndpoint {
  std::string url;     // as written
  std::string region;  // "us" for the built-in relay, "custom" otherwise
  Key32 pin{};         // SHA-256 of the relay's Ed25519 public key
  friend bool operator==(const RelayEndpoint&, const RelayEndpoint&) = default;
};

struct RelayConfig {
  std::vector<RelayEndpoint> relays;  // in configuration order; empty = no relay
  std::vector<std::string> stun;      // "host:port"
  bool force_relay = false;           // set by the configuration loader only
};

struct RelayUrl {
  std::string host;  // as parse_url gives it; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // as written, else 443 with TLS and 80 without
  bool tls = false;
  std::string path;  // what follows the host and port, query and fragment included; "/" when none
  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
};

// Build constants: the maker's relay (URL, pin digest as hex, region) and STUN hosts.
inline constexpr std::string_view kBuiltinRelayHost = "relay.veltrano.com";
inline constexpr std::string_view kBuiltinRelayUrl = "wss://relay.veltrano.com/desk/v1";
inline constexpr std::string_view kBuiltinRelayPinHex =
    "3c1d9a6f0e5b47c2a8d4f1e09b7c6a5d2e8f4b1c7a3d9e6f0b2c5a8d1e4f7b3c";
inline constexpr std::string_view kBuiltinRelayRegion = "us";
inline constexpr std::string_view kBuiltinStunRelay = "relay.veltrano.com:3478";
inline constexpr std::string_view kBuiltinStunPublic = "stun.cloudflare.com:3478";

// "", "0", "off": no relay; "1", "on": the built-in list; anything else: a
// custom list. STUN servers only when there are relays.
RelayConfig relay_setting_from_env(std::string_view setting);
std::vector<RelayEndpoint> default_relay_list();
// Entries cut at each ",", " " and ";"; an entry may end in "@" and a pin.
// Entries that are no relay URL, or that end up without a valid pin, are left out.
std::vector<RelayEndpoint> custom_relay_list(std::string_view text);
std::vector<std::string> default_stun_servers();

// Trimmed, then a URL of exactly "ws", "http" (no TLS), "wss" or "https" (TLS)
// that parse_url accepts: user information, a bad port or an empty host give nothing.
std::optional<RelayUrl> parse_relay_url(std::string_view text);
// The host to resolve and to name in TLS: an IPv6 literal without its brackets.
std::string relay_connect_host(const RelayUrl& url);

// Pairs of hex digits (either case, or "+" and one digit); pairs that are
// neither are left out, so the result may be shorter than n. Only the pairs
// the text holds are read.
std::vector<std::uint8_t> decode_hex_bytes(std::string_view text, std::size_t n);
// Trimmed, exactly 64 ASCII characters, all 32 pairs decoding.
std::optional<Key32> hex_key32(std::string_view text);

}  // namespace zu::sync
