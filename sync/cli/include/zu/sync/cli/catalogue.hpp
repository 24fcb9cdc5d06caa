// The command line's message catalogue: English and Spanish texts with named
// "{placeholders}", the language chosen once per process from the environment,
// lookups that fall back to English and then to the key, and the readable form
// of error keys. The process-wide catalogue is built under a one-time
// initialisation and only read afterwards, so lookups are safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zu::sync::cli {

using FillPairs = std::vector<std::pair<std::string, std::string>>;

// The language tag the environment asks for: the first of ZUSYNC_LANG,
// LC_ALL, LC_MESSAGES and LANG that is set and not blank decides.
std::string lang_from_env();
// A locale text as one of the known tags; "en" for anything unknown.
std::string normalize_lang(std::string_view locale);

// One language's texts over the English ones.
class Catalogue {
 public:
  explicit Catalogue(std::string_view lang);
  const std::string& lang() const { return lang_; }
  // The chosen language's text, else the English one, else the key.
  std::string text(std::string_view key) const;
  // text(), then each "{name}" replaced by its value, pair after pair.
  std::string format(std::string_view key, const FillPairs& fill) const;
  // The error line's text for an error (its key is the text before ":"):
  // the key's sentence, with what the error says beyond its key in
  // brackets; an error without a sentence as it came.
  std::string error_message(std::string_view error) const;

 private:
  std::string lang_;
  std::map<std::string, std::string, std::less<>> chosen_;
  std::map<std::string, std::string, std::less<>> english_;
};

// The process's catalogue, built at the first use from lang_from_env().
const Catalogue& catalogue();
std::string catalogue_text(std::string_view key);
std::string catalogue_format(std::string_view key, const FillPairs& fill);
std::string error_message(std::string_view error);

// The identifiers of the apps that are not hidden, joined with ", ".
std::string visible_app_list();

}  // namespace zu::sync::cli
