// The list subtitle and the search text of an item.
#include "zu/pass/itemtools/item_text.hpp"

#include "zu/pass/itemtools/card.hpp"
#include "zu/pass/itemtools/site_match.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// Both limits are handed to utf8_prefix, which shortens the notes for the subtitle and for the
// search text.
constexpr std::size_t kNoteSubtitleChars = 80;
constexpr std::size_t kSearchNotesChars = 500;

}  // namespace

// Gives an empty text when the part that belongs to the item's type is missing.
SecretString item_subtitle(const VaultItem& item) {
  switch (item.type) {
    case ItemType::Login: {
      if (!item.login) return {};
      // A user name of white space only counts as absent, and the first address then stands in for
      // it.
      const auto user = unicode_trim(item.login->username.view());
      if (!user.empty()) return SecretString(user);
      if (!item.login->uris.empty()) return SecretString(uri_display_host(item.login->uris.front().view()));
      return {};
    }
    case ItemType::Card:
      if (!item.card) return {};
      return SecretString(card_summary(item.card->number.view()));
    case ItemType::Note: {
      std::string_view line = item.notes.view();
      // Without a line break find gives npos and substr keeps the whole text. Notes of "a\r\nb"
      // give "a".
      line = line.substr(0, line.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      return SecretString(utf8_prefix(line, kNoteSubtitleChars));
    }
    case ItemType::Identity: {
      if (!item.identity) return {};
      const auto& id = *item.identity;
      SecretString out;
      // The space is added only between two present names, so a last name alone has no leading
      // blank. The email is used only when both names are blank.
      if (!unicode_blank(id.first_name.view())) out.append(id.first_name);
      if (!unicode_blank(id.last_name.view())) {
        if (!out.empty()) out.push_back(' ');
        out.append(id.last_name);
      }
      if (out.empty()) out.assign(id.email);
      return out;
    }
    case ItemType::Wifi:
      if (!item.wifi) return {};
      return item.wifi->ssid;
    case ItemType::Custom:
      for (const auto& f : item.fields) {
        // The first text field decides, even if its value is empty.
        if (f.kind == FieldKind::Text) return f.value;
      }
      return {};
  }
  return {};
}

// Joins the parts with spaces, so that words of neighbouring parts don't run together, and folds
// the whole once at the end.
SecretString item_search_text(const VaultItem& item) {
  SecretString joined;
  joined.reserve(item.name.size() + item.notes.size() + 64);
  joined.append(item.name);
  joined.push_back(' ');
  joined.append(item_subtitle(item));
  if (item.login) {
    joined.push_back(' ');
    joined.append(item.login->username);
    for (const auto& u : item.login->uris) {
      joined.push_back(' ');
      joined.append(u);
    }
  }
  joined.push_back(' ');
  const auto notes = utf8_prefix(item.notes.view(), kSearchNotesChars);
  joined.append(notes.data(), notes.size());
  for (const auto& f : item.fields) {
    // Fields of other kinds stay out of the search text, both name and value.
    if (f.kind != FieldKind::Text) continue;
    joined.push_back(' ');
    joined.append(f.name);
    joined.push_back(' ');
    joined.append(f.value);
  }
  return fold_for_search(joined.view());
}

}  // namespace zu::pass

namespace zu::pass {

// An empty stamp bypasses the map: the texts are computed into scratch_, and the next such call
// overwrites what the returned reference shows. Otherwise an entry is reused as long as its stamp
// equals the given one.
const ItemTextCache::Texts& ItemTextCache::texts_of(const VaultItem& item, std::string_view stamp) {
  Texts* t = &scratch_;
  if (!stamp.empty()) {
    // next_ points behind the entry used last, so a walk over items in id order finds each one
    // without a search. It must stay a valid iterator or end() whenever by_id_ changes.
    Map::iterator it = next_;
    if (it == by_id_.end() || it->first != item.id) {
      it = by_id_.lower_bound(item.id);
      if (it == by_id_.end() || it->first != item.id) it = by_id_.emplace_hint(it, item.id, Texts{});
    }
    next_ = std::next(it);
    // A fresh entry has an empty stamp, which can't equal the non-empty one here, so it goes on to
    // be filled.
    if (it->second.stamp == stamp) return it->second;
    t = &it->second;
  }
  t->stamp.assign(stamp);
  t->subtitle = item_subtitle(item);
  t->search = item_search_text(item);
  return *t;
}

}  // namespace zu::pass
