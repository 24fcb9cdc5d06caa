/*
 * Turns a feed body into a channel the check can act on, and derives file names and download keys
 * from it. parse_update_channel takes the version and the signed packages from the opened feed,
 * then adds the locations, which lie outside the signature; what they deliver is held to the
 * signed size and digest by the check. Text from the feed ends up in a file name, so the version,
 * the URL segment and the finished name each pass a filter here.
 */
#include "zu/sync/update/feed.hpp"

#include "zu/sync/api/update.hpp"

namespace zu::sync {

namespace {

bool version_acceptable(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  for (const char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                    c == '+' || c == '~' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<update::UpdateKey> engine_update_keys() { return update::engine_feed_keys(); }

void set_engine_update_keys_for_testing(std::vector<update::UpdateKey> keys) {
  update::set_engine_feed_keys_for_testing(std::move(keys));
}

// With a feed ending in "/a/feed.json", the value "././b.deb" gives the location ending in
// "/a/b.deb". A feed without any "/" leaves the value relative.
std::string resolve_download_location(std::string_view value, std::string_view feed) {
  if (value.find("://") != std::string_view::npos) return std::string(value);
  while (value.starts_with("./")) value.remove_prefix(2);
  const auto slash = feed.rfind('/');
  if (slash == std::string_view::npos) return std::string(value);
  return std::string(feed.substr(0, slash + 1)) + std::string(value);
}

Result<UpdateChannel> parse_update_channel(std::string_view body, std::string_view feed) {
  auto opened = ZU_TRY(update::open_engine_feed(body));
  UpdateChannel channel;
  channel.version = std::move(opened.version);
  // The version becomes part of a file name: only a safe alphabet.
  if (!version_acceptable(channel.version)) return fail("versión no válida");
  channel.downloads = std::move(opened.downloads);
  const auto& envelope = opened.envelope;
  if (const auto u = envelope.find("urls"); u != envelope.end() && u->is_object()) {
    for (const auto& [key, value] : u->items()) {
      if (!value.is_string()) continue;
      auto location = resolve_download_location(value.get_ref<const std::string&>(), feed);
      // A refused location costs just its own key: a check that needs that key reports the version
      // as available and downloads nothing.
      if (url_acceptable(location)) channel.urls[key] = std::move(location);
    }
  }
  return channel;
}

std::string download_file_name(std::string_view url, std::string_view key, std::string_view version) {
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  if (const auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  std::string name;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                      c == '-' || c == '_';
    // "ñ" is 0xC3 0xB1: the first byte becomes "_", the second lies in 0x80-0xBF and is dropped.
    if (keep) {
      name.push_back(ch);
    } else if (c < 0x80 || c >= 0xC0) {
      name.push_back('_');  // one "_" per character: continuation bytes add none
    }
  }
  // An empty segment, as after a final "/", is replaced here too, since it cannot contain the
  // version. Under other keys it stays empty and package_name_acceptable refuses it.
  if (key == "linux-x86_64" && name.find(version) == std::string::npos)
    name = "zu-sync-" + std::string(version) + "-linux-x86_64";
  return name;
}

bool package_name_acceptable(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name != "zu-sync.prev";
}

std::optional<std::string> download_key_for_kind(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  if (*kind == "user") return "linux-x86_64";
  // "deb" and "rpm" packages are downloaded, but install_ready_update does not swap them in.
  if (*kind == "deb" || *kind == "rpm" || *kind == "nsis") return *kind;
  return std::nullopt;
}

}  // namespace zu::sync
