// Passkey requests of web pages, relayed by a paired extension: the checks
// that answer at once with a fallback to the browser's own authenticator, the
// pending table the window decides from, and the waiter that answers later
// (signing with a stored passkey, or creating one and saving the vault). One
// detached waiter thread per pending request; the session lock and the
// pending lock are never held together. The bridge must be owned by a shared_ptr.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/json.hpp"
#include "zu/pass/browser_channel/bridge.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/pass/records/passkey.hpp"
#include "zu/pass/shell/app_state.hpp"

namespace zu::pass {

// Seals an answer and queues it on the asking connection; called once.
using PasskeyReplyFn = std::function<void(json::Value)>;

json::Value passkey_fallback_reply(std::string_view reason);
json::Value passkey_error_reply(std::string_view name);

// The ids of a descriptor list ("public-key" or untyped, id decodable in either
// base64 alphabet), as unpadded base64url, in order.
std::vector<std::string> credential_descriptor_ids(const json::Value& list);

// An immediate answer, or nothing: the request waits for the user and
// `reply` answers it later.
std::optional<json::Value> handle_passkey_request(AppState& app, BridgeState& bridge, json::Value request,
                                                  PasskeyReplyFn reply);

// Whether the open vault holds a passkey usable on the origin's host; nothing
// when locked or the origin is not a secure one.
std::optional<bool> has_passkeys_for_origin(AppState& app, std::string_view origin);

struct SitePasskey {
  VaultItem item;
  Passkey passkey;
};
// The stored passkeys of the relying party, first of each credential id, by item id.
std::vector<SitePasskey> site_passkeys(AppState& app, std::string_view rp_id);

// The window's side: copies of the pending requests, and a decision.
json::Value passkey_pending(BridgeState& bridge);
void passkey_decide(BridgeState& bridge, std::string_view rid, PasskeyDecision decision);

}  // namespace zu::pass
