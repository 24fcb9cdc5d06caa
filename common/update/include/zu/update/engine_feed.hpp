// The engine's signed update feed as both programs read it: its first line,
// app, built-in key and location, and the opened payload's version and signed
// packages. The engine downloads what it names; the desktop program installs
// the engine's waiting system package only against one of its records. Pure
// functions, safe from any thread, except the test-only key setting, which a
// test calls before anything reads a feed.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/update/envelope.hpp"
#include "zu/update/package.hpp"

namespace zu::update {

inline constexpr std::size_t kEngineFeedMaxBytes = 262'144;
inline constexpr std::string_view kEngineFeedFirstLine = "ZUSYNC-UPDATE1";
inline constexpr std::string_view kEngineFeedApp = "com.veltrano.sync";
// The maker's public feed key "s1" (public, not a secret).
inline constexpr std::string_view kEngineFeedKeyS1 = "JiTJvQJ9X9cicHSoxJ5K8kKchRVWsWsWqd/+t9UQKZM=";
// Used when ZUSYNC_UPDATE_FEED is absent or not acceptable.
inline constexpr std::string_view kEngineBuiltinFeed = "https://updates.veltrano.app/sync/updates/v1/stable.json";

// The built-in table ("s1"), or the one a test put in its place.
std::vector<UpdateKey> engine_feed_keys();
// Test-only: the keys this process trusts from now on.
void set_engine_feed_keys_for_testing(std::vector<UpdateKey> keys);

struct EngineFeed {
  json::Value envelope;  // for the members outside the signature
  std::string version;
  std::map<std::string, SignedPackage> downloads;  // download key -> signed size and digest
};

// The envelope checks, then the payload: JSON, `format` 1 and `app` ("canal
// de otra app"), `version` text ("sin versión"), and the well-formed
// `downloads` entries (the others skipped).
Result<EngineFeed> open_engine_feed(std::string_view body);

}  // namespace zu::update
