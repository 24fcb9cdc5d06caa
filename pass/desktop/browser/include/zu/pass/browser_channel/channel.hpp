// The browser channel's message handling: the outer messages (hello, show,
// unlock, pair, req), the P-256 pairing with its six-digit code and the user's
// decision, the sealed envelope with its replay guard, and the inner requests
// run against the open vault. Handlers run on a blocking-pool thread, one
// message at a time per connection; they take the session lock and the
// bridge's locks one at a time and may write files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu/json.hpp"
#include "zu/pass/browser_channel/bridge.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// The reply object with "rid" set to the request's, as compact sorted JSON.
std::string send_browser_reply(const json::Value& rid, json::Value reply);

// One message of a connection: a reply line, or nothing. Later lines (the
// pairing result, passkey answers) go to `reply`.
std::optional<std::string> handle_browser_message(AppState& app, BridgeState& bridge, json::Value message,
                                                  const ReplySender& reply);

// The user's answer to a pending pairing: on approval the pairing is stored
// and saved; the extension gets {"ok","pid","type":"pairResult"}, ok only when
// the pairing was stored on disk.
void decide_browser_pairing(AppState& app, BridgeState& bridge, std::string_view pid, bool allow);
// [{"browser","code","name","pid"}] of the pending requests.
json::Value pending_pairing_list(BridgeState& bridge);

using ByteView = std::span<const std::uint8_t>;
// HKDF-SHA256(shared, salt = SHA-256(extension key | program key), "ZUPASS browser v1").
SecretBytes derive_pairing_key(ByteView shared, ByteView extension_key, ByteView program_key);
// SHA-256("ZUPASS|pair|" | extension key | program key), first 4 bytes mod 10^6, "ddd ddd".
std::string pairing_code(ByteView extension_key, ByteView program_key);
std::string format_pairing_code(std::uint32_t value);

// "ZUPASS|nm|v1|<id>|<direction>", direction "e2a" or "a2e".
std::string format_channel_aad(std::string_view id, std::string_view direction);
// True when ts is within 120 s of now and the nonce text was not seen in the
// last 240 s; the nonce is then remembered.
bool accept_browser_nonce(BridgeState& bridge, std::int64_t ts, std::string_view nonce);
// {"c","n","rid","type":"res"} sealed under the pairing key for "a2e".
std::string seal_browser_reply(ByteView key, std::string_view id, const json::Value& rid, const json::Value& reply);

// A page's site, taken apart once for a walk over every login: the same
// answer as uri_matches_page(uri, url) for each stored URI.
class PageSite {
 public:
  explicit PageSite(std::string_view url);
  bool matches(std::string_view uri) const;

 private:
  std::optional<std::string> host_;
  std::string key_;
  bool literal_ = false;
  bool http_ = false;  // an http page, where https-only logins never fit
};

// A login with at least one URI (not an Android app) that fits the page.
bool login_fits_page(const VaultItem& item, const PageSite& page);
bool login_fits_page(const VaultItem& item, std::string_view url);

// The inner commands of a sealed request from pairing `pairing_id`.
json::Value handle_browser_request(AppState& app, BridgeState& bridge, const json::Value& request,
                                   std::string_view pairing_id);

}  // namespace zu::pass
