/*
 * Turns the desktop feed into an updater state. A check downloads the body, opens its signed
 * envelope, reads the payload, compares its version with the running one and picks the notes and
 * package for this machine. The payload of a successful check is kept in the updater under
 * payload_mutex, where the download and install steps find it later. It is stored before the final
 * state is published, so a listener that reacts to the state already sees the matching payload.
 */
#include "zu/pass/update/feed.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "zu/clock.hpp"
#include "zu/update/http.hpp"

namespace zu::pass {

namespace {

// Built on first use and shared by the reader and the testing setter, so replaced keys apply to
// the next verification.
update::TrustedKeys& trusted_keys() {
  static update::TrustedKeys keys({update::UpdateKey{"p1", std::string(kDesktopUpdateKeyP1)}});
  return keys;
}

// The object test comes first, so value() runs only on an object. The member lookups in
// verify_update_feed rely on this having passed.
bool is_integer_one(const json::Value& doc) {
  return doc.is_object() && json::get_i64(doc.value("format", json::Value())) == 1;
}

std::optional<std::string> text_member(const json::Value& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Any value that is not text empties the whole map.
std::map<std::string, std::string> read_notes(const json::Value& payload) {
  std::map<std::string, std::string> notes;
  const auto it = payload.find("notes");
  if (it == payload.end() || !it->is_object()) return notes;
  for (const auto& [lang, text] : it->items()) {
    if (!text.is_string()) return {};
    notes[lang] = text.get<std::string>();
  }
  return notes;
}

// {"sha256": text, "size": u64} or ["sha256", size].
std::optional<update::SignedPackage> read_download(const json::Value& v) {
  const json::Value* sha = nullptr;
  const json::Value* size = nullptr;
  if (v.is_object()) {
    const auto s = v.find("sha256");
    const auto n = v.find("size");
    if (s == v.end() || n == v.end()) return std::nullopt;
    sha = &*s;
    size = &*n;
  } else if (v.is_array() && v.size() == 2) {
    sha = &v[0];
    size = &v[1];
  } else {
    return std::nullopt;
  }
  const auto bytes = json::get_u64(*size);
  if (!sha->is_string() || !bytes) return std::nullopt;
  return update::SignedPackage{*bytes, sha->get<std::string>()};
}

// Any entry that is not a valid package empties the whole map.
std::map<std::string, update::SignedPackage> read_downloads(const json::Value& payload) {
  std::map<std::string, update::SignedPackage> out;
  const auto it = payload.find("downloads");
  if (it == payload.end() || !it->is_object()) return out;
  for (const auto& [kind, entry] : it->items()) {
    auto d = read_download(entry);
    if (!d) return {};
    out[kind] = std::move(*d);
  }
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The reference resolved against the base by libcurl's URL API; the value
// itself when the base does not parse or the resolution fails.
std::string resolve_reference(std::string_view base, const std::string& ref) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return ref;
  const std::string b(base);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return ref;
  // Setting a second URL on a handle that already holds one makes libcurl resolve it against the
  // first, so the base must go in before. With a base path of /a/feed.json, the reference x.deb
  // becomes /a/x.deb, while an absolute URL replaces the base.
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return ref;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return ref;
  // The text is copied first because the buffer belongs to libcurl and goes away with curl_free.
  std::string text(out);
  curl_free(out);
  return text;
}

// The whole part must be a number that fits in 64 bits, otherwise it counts as 0: "12" gives 12,
// "+7" gives 7, while "3rc", "-1" and an empty part give 0.
std::uint64_t version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return 0;
  return n;
}

// Gives at least one number: "1.2.3" becomes 1, 2, 3, "1." becomes 1, 0 and an empty text becomes
// a single 0.
std::vector<std::uint64_t> version_core(std::string_view core) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = core.find('.');
    parts.push_back(version_part(core.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    core.remove_prefix(dot + 1);
  }
}

std::int64_t wall_ms() { return std::max<std::int64_t>(now_ms(), 0); }

}  // namespace

std::vector<update::UpdateKey> desktop_update_keys() { return trusted_keys().get(); }

void set_desktop_update_keys_for_testing(std::vector<update::UpdateKey> keys) {
  trusted_keys().set_for_testing(std::move(keys));
}

// Nothing is read from the payload until the envelope has opened under the rules. A wrong format,
// a wrong app or a missing version fails the whole feed; the other members are optional and fall
// back to empty values. The feed argument is the base for relative package URLs.
Result<UpdatePayload> verify_update_feed(std::string_view body, std::string_view feed) {
  const auto keys = desktop_update_keys();
  update::EnvelopeRules rules;
  rules.max_bytes = kDesktopFeedMaxBytes;
  rules.first_line = kDesktopUpdateFirstLine;
  rules.keys = keys;
  const auto opened = ZU_TRY(update::open_signed_envelope(body, rules));
  const auto payload = ZU_TRY(json::parse(opened.payload));
  if (!is_integer_one(payload)) return fail("canal de otra app");
  if (payload.value("app", json::Value()) != json::Value(std::string(kDesktopUpdateApp)))
    return fail("canal de otra app");
  auto version = text_member(payload, "version");
  if (!version) return fail("sin versión");
  UpdatePayload out;
  out.version = std::move(*version);
  out.notes = read_notes(payload);
  out.downloads = read_downloads(payload);
  out.released = text_member(payload, "released");
  out.page = text_member(payload, "page");
  const auto important = payload.find("important");
  // Only a JSON true counts; the number 1 or the text "true" leaves the update as not important.
  out.important = important != payload.end() && important->is_boolean() && important->get<bool>();
  if (const auto urls = payload.find("urls"); urls != payload.end() && urls->is_object()) {
    for (const auto& [kind, value] : urls->items()) {
      // A bad URL drops just its own kind, unlike notes and downloads, where one bad entry empties
      // the map.
      if (!value.is_string()) continue;
      auto location = resolve_reference(feed, value.get<std::string>());
      // The scheme and host rule is applied after resolving, because a relative reference has
      // neither until then.
      if (update_url_allowed(location)) out.urls[kind] = std::move(location);
    }
  }
  return out;
}

// Numbers are compared part by part with missing parts as 0, so 1.2 equals 1.2.0 and 1.10 is above
// 1.9. With equal numbers, a version without a suffix beats one with it: 1.0 is above 1.0-beta.
// Two suffixes are compared as plain text.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto split = [](std::string_view v) {
    // Cuts at the first dash only, so 1.2.0-rc-1 gives 1.2.0 and rc-1. The pieces are views into
    // the caller's text.
    const auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::pair{v, std::optional<std::string_view>()};
    return std::pair{v.substr(0, dash), std::optional<std::string_view>(v.substr(dash + 1))};
  };
  const auto [core_a, pre_a] = split(a);
  const auto [core_b, pre_b] = split(b);
  const auto pa = version_core(core_a);
  const auto pb = version_core(core_b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const auto x = i < pa.size() ? pa[i] : 0;
    const auto y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x <=> y;
  }
  if (!pre_a && !pre_b) return std::strong_ordering::equal;
  if (!pre_a) return std::strong_ordering::greater;
  if (!pre_b) return std::strong_ordering::less;
  const int c = pre_a->compare(*pre_b);
  return c <=> 0;
}

std::optional<std::string> choose_release_notes(const UpdatePayload& payload, std::string_view language) {
  const std::string lang(language);
  if (const auto it = payload.notes.find(lang); it != payload.notes.end()) return it->second;
  // The exact key was tried above. Locale names arrive with an underscore, so pt_BR is retried as
  // pt-BR, and plain es as es-ES, before English is used.
  std::string alt = lang == "es" ? std::string("es-ES") : lang;
  for (auto& c : alt)
    if (c == '_') c = '-';
  if (const auto it = payload.notes.find(alt); it != payload.notes.end()) return it->second;
  if (const auto it = payload.notes.find("en"); it != payload.notes.end()) return it->second;
  return std::nullopt;
}

// An empty result means the update can be announced but not fetched here. A kind is returned only
// when the payload has both its signed record and an allowed URL, which is what lets callers use
// at() on either map.
std::optional<std::string> pick_update_download(const Updater& updater, const UpdatePayload& payload) {
  const auto& kind = updater.install_kind;
  if (!kind || (*kind != "deb" && *kind != "rpm" && *kind != "appimage" && *kind != "nsis")) return std::nullopt;
  if (!payload.downloads.contains(*kind) || !payload.urls.contains(*kind)) return std::nullopt;
  return kind;
}

UpdateState fetch_update_feed(Updater& updater, std::string_view language) {
  set_update_state(updater, UpdateChecking{});
  update::HttpGet get;
  get.url = updater.feed;
  get.timeout = std::chrono::seconds(20);
  get.user_agent = std::string(kDesktopUserAgent);
  UpdateState next;
  auto body = update::http_get_body(get, kDesktopFeedMaxBytes, "canal demasiado grande");
  // A transport error is carried in the same Result as a verification error, so both end in the
  // single failure branch below.
  auto payload = body ? verify_update_feed(*body, updater.feed) : Result<UpdatePayload>(std::unexpected(body.error()));
  if (!payload) {
    next = UpdateFailed{payload.error().outer()};
  } else {
    // Strictly greater: a feed with the same or an older version reports up to date, so a
    // downgrade is not offered.
    if (compare_versions(payload->version, updater.running_version) == std::strong_ordering::greater) {
      UpdateAvailable a;
      a.version = payload->version;
      a.notes = choose_release_notes(*payload, language);
      a.kind = pick_update_download(updater, *payload);
      if (a.kind) a.size = payload->downloads.at(*a.kind).size;
      a.page = payload->page;
      a.important = payload->important;
      next = std::move(a);
    } else {
      next = UpdateUpToDate{wall_ms()};
    }
    // Done last because the state above copies from the payload before it is moved away. A failed
    // check does not get here and keeps the previous payload. The lock ends with this block,
    // before the listener runs.
    std::lock_guard lock(updater.payload_mutex);
    updater.payload = std::move(*payload);
  }
  set_update_state(updater, next);
  return next;
}

}  // namespace zu::pass
