/*
 * Pairs the engine package waiting to be installed with the size and digest that the engine's feed
 * gives for it. The feed is fetched on each call that finds a usable package waiting, so the call
 * can block on the network. Failures come back as text, and "no_update" is a fixed marker: the
 * installer compares against it to stay silent when nothing is waiting.
 */
#include "zu/pass/update/engine_package.hpp"

#include <cstdlib>

#include "zu/pass/engine/desktop_engine.hpp"
#include "zu/pass/update/feed.hpp"
#include "zu/update/engine_feed.hpp"
#include "zu/update/http.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {

namespace {

// Where the engine itself reads its feed: ZUSYNC_UPDATE_FEED when allowed.
std::string engine_feed_location() {
  const char* v = std::getenv("ZUSYNC_UPDATE_FEED");
  if (v != nullptr && utf8_valid(v) && update_url_allowed(v)) return v;
  return std::string(update::kEngineBuiltinFeed);
}

}  // namespace

std::expected<SignedEnginePackage, std::string> signed_engine_update_package() {
  const auto ready = ready_engine_update_package();
  if (!ready) return std::unexpected(std::string("no_update"));
  const std::string family = ready->path.extension() == ".deb" ? "deb" : ready->path.extension() == ".rpm" ? "rpm" : "";
  const auto unsigned_package = [] { return std::unexpected(std::string("sin registro firmado del paquete del motor")); };
  if (family.empty()) return unsigned_package();
  update::HttpGet get;
  get.url = engine_feed_location();
  get.timeout = std::chrono::seconds(20);
  get.user_agent = std::string(kDesktopUserAgent);
  auto body = update::http_get_body(get, update::kEngineFeedMaxBytes, "canal demasiado grande");
  if (!body) return std::unexpected("canal del motor: " + body.error().text());
  auto feed = update::open_engine_feed(*body);
  if (!feed) return std::unexpected("canal del motor: " + feed.error().text());
  const auto entry = feed->downloads.find(family);
  // A feed that has moved to another version describes other bytes, so its record cannot vouch for
  // the file on disk.
  if (feed->version != ready->version || entry == feed->downloads.end()) return unsigned_package();
  return SignedEnginePackage{{ready->path, entry->second}, feed->version};
}

}  // namespace zu::pass
