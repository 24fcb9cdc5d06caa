/*
 * Turns a relay setting into the relay endpoints and STUN servers to use, every endpoint with a
 * 32-byte pin. The setting picks no relay, the built-in table or a list written by the user; both
 * lists decode their pins with hex_key32 and leave out an entry that ends up without one.
 * parse_relay_url decides which custom addresses are accepted and splits a URL into its parts.
 * Nothing here returns an error, so malformed input shows only as a shorter list or an empty
 * optional.
 */
#include "zu/sync/store/relay_config.hpp"

#include <algorithm>

#include "relay_config_detail.hpp"
#include "zu/encoding.hpp"
#include "zu/unicode.hpp"
#include "zu/url.hpp"

namespace zu::sync {

namespace {

constexpr detail::BuiltinRelay kBuiltinRelays[] = {{kBuiltinRelayUrl, kBuiltinRelayPinHex, kBuiltinRelayRegion}};

// The pin of an entry without its own: the built-in relay's.
std::optional<Key32> builtin_pin() { return hex_key32(kBuiltinRelays[0].pin_hex); }

}  // namespace

// The words are compared as written after trimming. "ON" is therefore read as a custom list, where
// it is no URL, and the result has no relay.
RelayConfig relay_setting_from_env(std::string_view setting) {
  const std::string_view t = unicode_trim(setting);
  RelayConfig config;
  if (t.empty() || t == "0" || t == "off") {
    // no relay
  } else if (t == "1" || t == "on") {
    config.relays = default_relay_list();
  } else {
    config.relays = custom_relay_list(t);
  }
  // STUN servers come only with at least one relay: a custom list without a usable entry leaves
  // both lists empty.
  if (!config.relays.empty()) config.stun = default_stun_servers();
  return config;
}

std::vector<RelayEndpoint> default_relay_list() { return detail::relay_list_from_table(kBuiltinRelays); }

std::vector<RelayEndpoint> custom_relay_list(std::string_view text) {
  return detail::custom_relay_list(text, builtin_pin());
}

namespace detail {

std::vector<RelayEndpoint> relay_list_from_table(std::span<const BuiltinRelay> table) {
  std::vector<RelayEndpoint> list;
  for (const auto& entry : table) {
    if (auto pin = hex_key32(entry.pin_hex)) {
      list.push_back({std::string(entry.url), std::string(entry.region), *pin});
    }
  }
  return list;
}

std::vector<RelayEndpoint> custom_relay_list(std::string_view text, const std::optional<Key32>& default_pin) {
  std::vector<RelayEndpoint> list;
  std::size_t start = 0;
  // The bound is inclusive so that the last piece ends the loop by itself. For "a,b" the pieces
  // are 0 to 1 and 2 to 3, then start becomes 4, past the size of 3. Empty pieces, as between ",
  // ", are skipped.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(", ;", start), text.size());
    const std::string_view piece = unicode_trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::string_view url = piece;
    std::optional<Key32> pin;
    // The last '@' separates a pin only when 64 hex digits follow it. Otherwise the whole piece
    // stays the URL, so an '@' that belongs to the address is kept.
    if (const std::size_t at = piece.rfind('@'); at != std::string_view::npos) {
      if (auto key = hex_key32(piece.substr(at + 1))) {
        url = piece.substr(0, at);
        pin = key;
      }
    }
    if (!pin) pin = default_pin;
    // Never a relay without a pin: with no usable built-in pin, such an entry is left out.
    if (!pin || !parse_relay_url(url)) continue;
    list.push_back({std::string(url), "custom", *pin});
  }
  return list;
}

}  // namespace detail

std::vector<std::string> default_stun_servers() {
  return {std::string(kBuiltinStunRelay), std::string(kBuiltinStunPublic)};
}

std::optional<RelayUrl> parse_relay_url(std::string_view text) {
  text = unicode_trim(text);
  // The scheme is compared as written: "WSS://" names no relay.
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  RelayUrl relay;
  // http and https are accepted as other spellings of ws and wss; only tls is kept of the scheme.
  if (scheme == "ws" || scheme == "http") {
    relay.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    relay.tls = true;
  } else {
    return std::nullopt;
  }
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  relay.host = std::move(url->host);
  relay.port = url->port;  // the scheme's default matches tls
  relay.path = url->after_authority();
  return relay;
}

// An IPv6 literal loses its brackets, "[::1]" becoming "::1". The size test also keeps front() and
// back() from being called on an empty host.
std::string relay_connect_host(const RelayUrl& url) {
  const std::string& h = url.host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// A pair that does not decode adds nothing and the loop goes on, so the caller has to check the
// length: "zz0a" with n of 2 gives the single byte 10. An odd last character is ignored.
std::vector<std::uint8_t> decode_hex_bytes(std::string_view text, std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n && 2 * i + 1 < text.size(); ++i) {
    const char a = text[2 * i], b = text[2 * i + 1];
    const int lo = hex_value(b);
    if (lo < 0) continue;
    // A '+' in the high place counts as zero: "+f" gives 15.
    if (a == '+') {
      out.push_back(static_cast<std::uint8_t>(lo));
    } else if (const int hi = hex_value(a); hi >= 0) {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
  }
  return out;
}

std::optional<Key32> hex_key32(std::string_view text) {
  text = unicode_trim(text);
  if (text.size() != 64) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  const auto bytes = decode_hex_bytes(text, 32);
  // A pair dropped by decode_hex_bytes shows up only here, as fewer than 32 bytes.
  if (bytes.size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace zu::sync
