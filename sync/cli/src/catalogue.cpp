/*
 * Picks the user's language from the environment and turns message keys into sentences for the
 * command line. The first call of catalogue() fixes one shared Catalogue for the process, which
 * catalogue_text, catalogue_format and error_message all read. A lookup tries the chosen language,
 * then English, then gives back the key itself.
 */
#include "zu/sync/cli/catalogue.hpp"

#include <cstdlib>

#include "catalogue_data.hpp"
#include "zu/json.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::sync::cli {
namespace detail {
const std::string_view kLanguageList =
    R"(["en","es","es-MX","da","de","fr","hi","id","it","ja","ko","nb","pl","pt-BR","pt-PT","ro","ru","sv","tr","vi","zh-CN","zh-TW"])";
}  // namespace detail

namespace {

using TextMap = std::map<std::string, std::string, std::less<>>;

// An unreadable catalogue is an empty one: lookups then fall back.
TextMap parse_catalogue(std::string_view json_text) {
  TextMap out;
  auto v = json::parse(json_text);
  if (!v || !v->is_object()) return out;
  for (const auto& [key, value] : v->items())
    if (value.is_string()) out.emplace(key, value.get<std::string>());
  return out;
}

std::vector<std::string> language_list() {
  std::vector<std::string> out;
  auto v = json::parse(detail::kLanguageList);
  if (!v || !v->is_array()) return out;
  for (const auto& t : *v)
    if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Steps past the inserted text, so a value that contains its own placeholder is not filled
    // again without end.
    at += to.size();
  }
}

}  // namespace

// The first variable that is valid UTF-8 and not blank decides, even if a later one is more
// telling: LC_ALL=C gives "en" although LANG says de_DE.
std::string lang_from_env() {
  for (const char* name : {"ZUSYNC_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || !utf8_valid(v)) continue;
    const std::string_view t = unicode_trim(v);
    if (t.empty()) continue;
    return normalize_lang(t);
  }
  return "en";
}

// Drops the encoding and modifier, then tries the whole tag and after it the language alone.
// "pt_BR.UTF-8" becomes "pt-br" and matches "pt-BR"; "de_AT" has no entry and ends at "de".
std::string normalize_lang(std::string_view locale) {
  std::string base(locale.substr(0, locale.find_first_of(".@")));
  for (char& c : base)
    if (c == '_') c = '-';
  if (base == "C" || base == "POSIX") return "en";
  const std::string lower(unicode_lower(base));
  const auto tags = language_list();
  for (const auto& tag : tags)
    if (std::string(unicode_lower(tag)) == lower) return tag;
  std::string primary = lower.substr(0, lower.find('-'));
  if (primary == "no" || primary == "nn") primary = "nb";
  for (const auto& tag : tags)
    if (tag == primary) return tag;
  // The list holds these two languages only with a region, so "pt" or "zh_HK" needs a default.
  if (primary == "pt") return "pt-PT";
  if (primary == "zh") return "zh-CN";
  return "en";
}

// A listed language without a branch here leaves chosen_ empty, and text() then answers in
// English.
Catalogue::Catalogue(std::string_view lang) : lang_(lang), english_(parse_catalogue(detail::kCatalogueEn)) {
  if (lang_ == "en") {
    chosen_ = english_;
  } else if (lang_ == "es" || lang_ == "es-MX") {
    chosen_ = parse_catalogue(detail::kCatalogueEs);
  }
}

std::string Catalogue::text(std::string_view key) const {
  if (auto it = chosen_.find(key); it != chosen_.end()) return it->second;
  if (auto it = english_.find(key); it != english_.end()) return it->second;
  return std::string(key);
}

std::string Catalogue::format(std::string_view key, const FillPairs& fill) const {
  std::string out = text(key);
  for (const auto& [name, value] : fill) replace_all(out, "{" + name + "}", value);
  return out;
}

// Splits at the first colon: "unknown_app: mail" looks up "e_unknown_app" and puts "(mail)" after
// its sentence. An error without a sentence comes back whole.
std::string Catalogue::error_message(std::string_view error) const {
  const std::size_t colon = error.find(':');
  const std::string key(unicode_trim(error.substr(0, colon)));
  const std::string more(colon == std::string_view::npos ? std::string_view() : unicode_trim(error.substr(colon + 1)));
  const auto with_more = [&](std::string sentence) { return more.empty() ? sentence : sentence + " (" + more + ")"; };
  const std::string e_key = "e_" + key;
  std::string found = text(e_key);
  // text() returns the key when it finds nothing, so an unchanged key means there is no such
  // sentence.
  if (found != e_key) {
    replace_all(found, "{apps}", visible_app_list());
    return with_more(std::move(found));
  }
  if (key == "not_running") return with_more(text("not_running"));
  return std::string(error);
}

const Catalogue& catalogue() {
  // Built on first use, so later changes to the environment have no effect.
  static const Catalogue c(lang_from_env());
  return c;
}

std::string catalogue_text(std::string_view key) { return catalogue().text(key); }
std::string catalogue_format(std::string_view key, const FillPairs& fill) { return catalogue().format(key, fill); }
std::string error_message(std::string_view error) { return catalogue().error_message(error); }

std::string visible_app_list() {
  std::string out;
  for (const auto& app : known_apps()) {
    if (app.hidden) continue;
    if (!out.empty()) out += ", ";
    out += app.id;
  }
  return out;
}

}  // namespace zu::sync::cli
