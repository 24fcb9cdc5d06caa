// The engine's update feed: the envelope "ZUSYNC-UPDATE1" signed by the key
// "s1", its payload for "com.veltrano.sync", the download locations beside the
// signature, and the names the packages get on disk. Pure functions, safe
// from any thread, except the test-only key setting, which a test calls before
// anything reads a feed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/update/engine_feed.hpp"
#include "zu/update/envelope.hpp"
#include "zu/update/package.hpp"

namespace zu::sync {

inline constexpr std::size_t kUpdateFeedMaxBytes = update::kEngineFeedMaxBytes;
inline constexpr std::string_view kEngineUpdateFirstLine = update::kEngineFeedFirstLine;
inline constexpr std::string_view kEngineUpdateApp = update::kEngineFeedApp;
inline constexpr std::string_view kEngineUpdateKeyS1 = update::kEngineFeedKeyS1;

struct UpdateChannel {
  std::string version;
  std::map<std::string, update::SignedPackage> downloads;  // download key -> signed size and digest
  std::map<std::string, std::string> urls;         // download key -> acceptable absolute URL
};

// The built-in table ("s1"), or the one a test put in its place.
std::vector<update::UpdateKey> engine_update_keys();
// Test-only: the keys this process trusts from now on. The program never
// calls it; the tests sign their feeds with a key pair of their own.
void set_engine_update_keys_for_testing(std::vector<update::UpdateKey> keys);

// The envelope checks, then the payload: JSON, `format` 1 and `app`
// ("canal de otra app"), `version` text ("sin versión") made only of
// [0-9A-Za-z.+~-] and neither "." nor ".." ("versión no válida"); the
// well-formed `downloads` entries and the acceptable `urls` (relative ones
// resolved against the feed location); the rest is skipped.
Result<UpdateChannel> parse_update_channel(std::string_view body, std::string_view feed);

// A value with "://" as it is; else its leading "./" removed and the feed
// location up to its last "/" put before it.
std::string resolve_download_location(std::string_view value, std::string_view feed);

// The last segment of the URL before any "?", with every character but
// [A-Za-z0-9._-] as "_"; for "linux-x86_64" a name without the version is
// "zu-sync-<version>-linux-x86_64".
std::string download_file_name(std::string_view url, std::string_view key, std::string_view version);

// A name the updates folder may hold a package under: not empty, not "." or
// "..", not "zu-sync.prev".
bool package_name_acceptable(std::string_view name);

// "user" -> "linux-x86_64", "deb", "rpm", "nsis"; anything else, none.
std::optional<std::string> download_key_for_kind(const std::optional<std::string>& kind);

}  // namespace zu::sync
