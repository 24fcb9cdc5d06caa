/*
 * Turns a feed body into a version and a table of packages. The envelope is verified first, and
 * only the bytes its signature covers are then parsed for these. The keys come from one table
 * shared by the process, which the test setter replaces for later calls.
 */
#include "zu/update/engine_feed.hpp"

namespace zu::update {

namespace {

TrustedKeys& trusted_keys() {
  static TrustedKeys keys({UpdateKey{"s1", std::string(kEngineFeedKeyS1)}});
  return keys;
}

}  // namespace

std::vector<UpdateKey> engine_feed_keys() { return trusted_keys().get(); }

void set_engine_feed_keys_for_testing(std::vector<UpdateKey> keys) { trusted_keys().set_for_testing(std::move(keys)); }

Result<EngineFeed> open_engine_feed(std::string_view body) {
  // This copy has to outlive the call below, because rules.keys is only a view of it.
  const auto keys = engine_feed_keys();
  EnvelopeRules rules;
  rules.max_bytes = kEngineFeedMaxBytes;
  rules.first_line = kEngineFeedFirstLine;
  rules.keys = keys;
  auto opened = ZU_TRY(open_signed_envelope(body, rules));
  const auto payload = ZU_TRY(json::parse(opened.payload));
  // A missing `app` reads as null, which differs from the expected string, so absent and wrong end
  // alike.
  if (!payload.is_object() || json::get_i64(payload.value("format", json::Value())) != 1 ||
      payload.value("app", json::Value()) != json::Value(std::string(kEngineFeedApp)))
    return fail("canal de otra app");
  const auto version = payload.find("version");
  if (version == payload.end() || !version->is_string()) return fail("sin versión");
  EngineFeed feed;
  feed.envelope = std::move(opened.envelope);
  feed.version = version->get<std::string>();
  // Without a `downloads` object the feed still opens, with an empty table.
  if (const auto d = payload.find("downloads"); d != payload.end() && d->is_object()) {
    for (const auto& [key, entry] : d->items()) {
      if (!entry.is_object()) continue;
      const auto sha = entry.find("sha256");
      const auto size = entry.find("size");
      if (sha == entry.end() || !sha->is_string() || size == entry.end()) continue;
      const auto bytes = json::get_u64(*size);
      if (!bytes) continue;
      feed.downloads[key] = SignedPackage{*bytes, sha->get<std::string>()};
    }
  }
  return feed;
}

}  // namespace zu::update
