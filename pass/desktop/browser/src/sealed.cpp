/*
 * Judges whether a request is fresh and seals the replies. The deque and the set in BridgeState
 * hold the same nonces, one by arrival and one for lookup, and change together under nonce_mutex.
 * The channel id and the direction are bound into each reply as additional data.
 */
#include "zu/clock.hpp"
#include "zu/encoding.hpp"
#include "zu/pass/browser_channel/channel.hpp"
#include "zu/pass/vault/crypto.hpp"
#include "zu/random.hpp"
#include "zu/saturate.hpp"

namespace zu::pass {

namespace {
constexpr std::int64_t kSkewMs = 120000;
// Twice the skew: a request stamped 120000 ms ahead stays acceptable until 240000 ms after it
// arrived, so its nonce must be remembered that long.
constexpr std::int64_t kRememberMs = 240000;
}  // namespace

std::string format_channel_aad(std::string_view id, std::string_view direction) {
  std::string aad = "ZUPASS|nm|v1|";
  aad.append(id);
  aad.push_back('|');
  aad.append(direction);
  return aad;
}

bool accept_browser_nonce(BridgeState& bridge, std::int64_t ts, std::string_view nonce) {
  const std::int64_t now = std::max<std::int64_t>(0, now_ms());
  // |ts - now| without overflow: ts may be any 64-bit value.
  const std::uint64_t diff = ts >= now ? static_cast<std::uint64_t>(ts) - static_cast<std::uint64_t>(now)
                                       : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(ts);
  if (diff > static_cast<std::uint64_t>(kSkewMs)) return false;
  std::lock_guard lock(bridge.nonce_mutex);
  while (!bridge.nonces.empty() && bridge.nonces.front().first < now - kRememberMs) {
    auto it = bridge.nonce_set.find(bridge.nonces.front().second);
    if (it != bridge.nonce_set.end()) bridge.nonce_set.erase(it);
    bridge.nonces.pop_front();
  }
  std::string text(nonce);
  if (bridge.nonce_set.contains(text)) return false;
  bridge.nonce_set.insert(text);
  // Stores the arrival time, not the sender's ts, so the oldest entry stays in front for the
  // clean-up loop.
  bridge.nonces.emplace_back(now, std::move(text));
  return true;
}

std::string seal_browser_reply(ByteView key, std::string_view id, const json::Value& rid, const json::Value& reply) {
  SecretString plain;
  plain.reserve(128);
  json::write_to(plain, reply);
  auto nonce = random_bytes(12);
  auto sealed = aes256gcm_seal(key, nonce, bytes_of(plain), bytes_of(format_channel_aad(id, "a2e")));
  return json::write(json::Value{{"c", base64_encode(sealed)}, {"n", base64_encode(nonce)}, {"rid", rid}, {"type", "res"}});
}

}  // namespace zu::pass
