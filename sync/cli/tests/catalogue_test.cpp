// The catalogue: language choice, both catalogues' shape, lookups with their
// fallbacks, filling, and the readable errors; plus the two value formats.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "catalogue_data.hpp"
#include "zu/clock.hpp"
#include "zu/json.hpp"
#include "zu/sync/api/helpers.hpp"
#include "zu/sync/cli/catalogue.hpp"
#include "zu/sync/cli/render.hpp"
#include "zu/testing/env.hpp"

namespace zu::sync::cli {
namespace {

TEST(Language, Normalised) {
  // Each pair is a raw locale name and the language code expected for it. The encoding suffix is
  // dropped, underscore and hyphen mean the same, and letter case does not matter. Some regions
  // survive (es_MX gives es-MX) while others fall back to the plain language (es_AR gives es,
  // de-AT gives de). Bare pt and zh get a default region, nn and no both become nb, and C, POSIX,
  // unknown and empty names end as English.
  const std::pair<const char*, const char*> cases[] = {
      {"es_ES.UTF-8", "es"}, {"es_MX.UTF-8", "es-MX"}, {"es-mx", "es-MX"}, {"es_AR", "es"},  {"de_DE.UTF-8", "de"},
      {"de-AT", "de"},       {"nn_NO", "nb"},          {"no", "nb"},       {"pt", "pt-PT"},  {"pt_BR", "pt-BR"},
      {"zh", "zh-CN"},       {"zh_TW.UTF-8", "zh-TW"}, {"C", "en"},        {"POSIX", "en"},  {"C.UTF-8", "en"},
      {"ca_ES@valencia", "en"}, {"xx", "en"},          {"", "en"},         {"EN_us", "en"},  {"fr_CA", "fr"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_lang(in), want) << in;
}

// The four variables are listed in order of precedence. A blank or unreadable value is passed
// over, so "   " in ZUSYNC_LANG leaves the choice to LANG. "C" is different: it counts as set, so
// LC_ALL=C gives English although LANG asks for Spanish.
TEST(Language, FirstVariableThatIsSetDecides) {
  struct Case {
    const char* zusync;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  };
  const Case cases[] = {
      {"es", nullptr, nullptr, "en_US.UTF-8", "es"},
      {"   ", nullptr, nullptr, "es_ES.UTF-8", "es"},
      {nullptr, "C", nullptr, "es_ES.UTF-8", "en"},
      {nullptr, nullptr, " de_DE ", "es_ES", "de"},
      {nullptr, nullptr, nullptr, nullptr, "en"},
      {"\xff", nullptr, nullptr, "es", "es"},  // not text: skipped
  };
  for (const auto& c : cases) {
    zu::testing::ScopedEnv env;
    const std::pair<const char*, const char*> vars[] = {
        {"ZUSYNC_LANG", c.zusync}, {"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}};
    // Every row sets or removes all four variables. One left over from the shell that runs the
    // tests could otherwise win over the value under test.
    for (const auto& [name, value] : vars) {
      if (value != nullptr) {
        env.set(name, value);
      } else {
        env.unset(name);
      }
    }
    EXPECT_EQ(lang_from_env(), c.want);
  }
}

// Returns the distinct {name} marks of a text. Because the result is a set, a translation may move
// a mark or repeat it, but it cannot drop one or invent one without the comparison failing: "{n}
// of {n}, {days}" gives just {days} and {n}.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  static const std::regex re("\\{[A-Za-z]+\\}");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

TEST(Catalogues, SameKeysSameOrderSamePlaceholders) {
  // The ordered value type keeps the keys as they stand in the catalogue text. The loop below
  // pairs entries by position, so a type that sorted its keys would hide a difference in order.
  auto en = json::parse<json::OrderedValue>(detail::kCatalogueEn);
  auto es = json::parse<json::OrderedValue>(detail::kCatalogueEs);
  ASSERT_TRUE(en) << en.error().text();
  ASSERT_TRUE(es) << es.error().text();
  // Among them a sentence for each error key of the service and for a refused file.
  ASSERT_EQ(en->size(), 112u);
  // Both sizes must be settled before the loop, which tests only the English iterator against its
  // end and moves the Spanish one along with it. A shorter Spanish catalogue would be read past
  // its end. Adding a key means adding it to both catalogues and raising both counts.
  ASSERT_EQ(es->size(), 112u);
  auto e = en->items().begin();
  auto s = es->items().begin();
  for (; e != en->items().end(); ++e, ++s) {
    EXPECT_EQ(e.key(), s.key());
    EXPECT_EQ(placeholders(e.value().get<std::string>()), placeholders(s.value().get<std::string>())) << e.key();
    EXPECT_TRUE(std::regex_match(e.key(), std::regex("[a-z]+(_[a-z]+)*"))) << e.key();
  }
  EXPECT_EQ(en->items().begin().key(), "usage");
  EXPECT_EQ((*en)["usage"].get<std::string>().find('\t'), std::string::npos);
  auto langs = json::parse(detail::kLanguageList);
  ASSERT_TRUE(langs);
  EXPECT_EQ(langs->size(), 22u);
}

TEST(Catalogues, LookupsFallBack) {
  // The fallback goes from region to language to English: es-MX has the Spanish text, and German,
  // which has no texts of its own for these keys, shows the English one.
  const Catalogue es("es"), mx("es-MX"), de("de"), en("en");
  EXPECT_EQ(es.text("devices_title"), "Aparatos");
  EXPECT_EQ(mx.text("ago_d"), "hace {n} días");
  EXPECT_EQ(de.text("devices_title"), "Devices");
  // A key that no catalogue knows comes back as itself. The Trash listing depends on this when the
  // service sends a reason the program has no words for.
  EXPECT_EQ(es.text("reason_new_word"), "reason_new_word");
  EXPECT_EQ(en.text("error"), "Error: {error}");
  EXPECT_EQ(es.text("trash_line"), en.text("trash_line"));
  EXPECT_EQ(es.text("upd_available"), "Hay una versión nueva: {version}");
}

TEST(Catalogues, FillingIsPlainAndInOrder) {
  const Catalogue en("en");
  EXPECT_EQ(en.format("held_confirmed", {{"n", "3"}, {"days", "30"}}),
            "Done: 3 deletions applied (they stay 30 days in the Trash).");
  // A mark without a value stays visible in the result, here {days}, instead of turning into an
  // empty gap. The values are applied one after the other over the whole text, which is why the
  // next case gives a"b twice: {app}/{path} first becomes {path}/{path}, and then both are filled.
  EXPECT_EQ(en.format("held_confirmed", {{"n", "3"}}), "Done: 3 deletions applied (they stay {days} days in the Trash).");
  // A value holding a later placeholder is filled too; values are not escaped.
  EXPECT_EQ(en.format("restored", {{"app", "{path}"}, {"path", "a\"b"}}), "Restored as a\"b/a\"b");
}

TEST(Catalogues, ErrorMessages) {
  const Catalogue en("en"), es("es");
  EXPECT_EQ(en.error_message("bad_code"), "the code is not right");
  // The part before the colon is looked up as the key and the rest becomes the detail in
  // parentheses, with the spaces around both removed.
  EXPECT_EQ(en.error_message(" bad_code : while joining"), "the code is not right (while joining)");
  EXPECT_EQ(en.error_message("unknown_app"), "unknown app. Apps: pass");
  EXPECT_EQ(es.error_message("unknown_app"), "app desconocida. Apps: pass");
  EXPECT_EQ(en.error_message("not_running"), "Zu Sync is not running. Start it with: systemctl --user start zu-sync");
  EXPECT_EQ(en.error_message("missing_id"), "say which Trash entry (its number)");
  // When the part before the colon is no known key, the whole text is returned untouched, so a
  // message from the system still reaches the user complete.
  EXPECT_EQ(en.error_message("no_such_key: more"), "no_such_key: more");
  EXPECT_EQ(en.error_message("Connection refused (os error 111)"), "Connection refused (os error 111)");
  EXPECT_EQ(es.error_message("not_pairing"), "el otro aparato no está mostrando un código ahora (ejecuta allí zu-sync pair)");
  EXPECT_EQ(visible_app_list(), "pass");
}

// Every error key the service answers with reads as a sentence of its own in
// both catalogues, never as the bare key.
TEST(Catalogues, EveryServiceErrorKeyHasASentenceInBothLanguages) {
  const Catalogue en("en"), es("es");
  for (const std::string_view key : kApiErrorKeys) {
    const std::string k(key);
    const std::string in_en = en.error_message(k), in_es = es.error_message(k);
    // An unknown key is returned unchanged, so a result equal to the key means its sentence is
    // missing. In the same way Spanish falls back to English, so equal texts in both languages
    // mean that the Spanish one is missing.
    EXPECT_NE(in_en, k) << k;
    EXPECT_NE(in_es, k) << k;
    EXPECT_NE(in_es, in_en) << k << ": no Spanish text";
    EXPECT_EQ(en.error_message(k + ": the detail"), in_en + " (the detail)") << k;
  }
}

TEST(Formats, HumanSize) {
  // Steps are of 1024, with one decimal for KB and MB and two for GB, the largest unit. The unit
  // is chosen from the exact byte count before rounding: 1048575 is still below one MB, so it
  // prints as 1024.0 KB and not as 1.0 MB. The largest 64-bit value, divided by 2^30, rounds to
  // 17179869184.00 GB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},          {512, "512 B"},         {1023, "1023 B"},           {1024, "1.0 KB"},
      {1100, "1.1 KB"},    {1536, "1.5 KB"},       {1048575, "1024.0 KB"},     {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(human_size(n), want) << n;
}

TEST(Formats, Ago) {
  zu::testing::ScopedEnv env("ZUSYNC_LANG", "en");  // before the first lookup of this process
  constexpr std::int64_t kNow = 1'700'000'000'000;
  // A fixed clock makes the elapsed time exact, so each limit can be tested to the millisecond.
  ScopedClock clock([] { return kNow; });
  // Elapsed time is cut down to whole units, never rounded up: 3'599'999 ms is 59 minutes. A
  // moment in the future (-5'000) reads as just now. Days are the largest unit and have no
  // singular form.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "just now"},          {59'999, "just now"},       {-5'000, "just now"},      {60'000, "1 min ago"},
      {3'599'999, "59 min ago"}, {3'600'000, "1 h ago"},    {86'399'999, "23 h ago"},  {86'400'000, "1 days ago"},
      {10 * 86'400'000LL, "10 days ago"},
  };
  for (const auto& [elapsed, want] : cases) EXPECT_EQ(format_ago(kNow - elapsed), want) << elapsed;
  // The true difference does not fit in 64 bits, so it is held at INT64_MAX milliseconds, which
  // divided by 86'400'000 gives 106751991167 whole days.
  EXPECT_EQ(format_ago(INT64_MIN), "106751991167 days ago");  // saturates instead of overflowing
}

}  // namespace
}  // namespace zu::sync::cli
