// Item utilities: subtitle, search text, password history, wiping, strength
// and name order.
#include "zu/pass/records/item_utils.hpp"

#include <zxcvbn.h>

#include <cmath>
#include <vector>

#include "zu/pass/itemtools/card.hpp"
#include "zu/pass/itemtools/site_match.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

constexpr std::size_t kNoteSubtitleChars = 80;
constexpr std::size_t kSearchNotesChars = 500;
constexpr std::size_t kStrengthChars = 100;

const SecretString* password_of(const VaultItem& item) {
  if (item.type == ItemType::Login && item.login) return &item.login->password;
  if (item.type == ItemType::Wifi && item.wifi) return &item.wifi->password;
  return nullptr;
}

bool has_password(const VaultItem& item) {
  const auto* p = password_of(item);
  return p && !p->empty();
}

void wipe_value(json::SecretValue& v) noexcept {
  if (v.is_string()) {
    auto& s = *v.get_ptr<json::SecretValue::string_t*>();
    secure_wipe(s.data(), s.capacity());
    s.clear();
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) wipe_value(e);
  }
}

void wipe_extra(Extra& extra) noexcept {
  for (auto& [key, value] : extra) wipe_value(value);
}

}  // namespace

SecretString item_subtitle(const VaultItem& item) {
  switch (item.type) {
    case ItemType::Login: {
      if (!item.login) return {};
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
      line = line.substr(0, line.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      return SecretString(utf8_prefix(line, kNoteSubtitleChars));
    }
    case ItemType::Identity: {
      if (!item.identity) return {};
      const auto& id = *item.identity;
      SecretString out;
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
        if (f.kind == FieldKind::Text) return f.value;
      }
      return {};
  }
  return {};
}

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
    if (f.kind != FieldKind::Text) continue;
    joined.push_back(' ');
    joined.append(f.name);
    joined.push_back(' ');
    joined.append(f.value);
  }
  return fold_for_search(joined.view());
}

VaultItem apply_password_history(VaultItem next, const VaultItem* stored, std::int64_t now) {
  if (!stored) {
    next.password_changed = has_password(next) ? now : 0;
    return next;
  }
  const SecretString* old = password_of(*stored);
  if (!old || old->empty()) {
    if (has_password(next)) next.password_changed = now;
    return next;
  }
  if (next.type == ItemType::Login || next.type == ItemType::Wifi) {
    const SecretString* current = password_of(next);
    const std::string_view now_password = current ? current->view() : std::string_view();
    if (now_password == old->view()) return next;
  }
  std::vector<HistoryEntry> history;
  history.reserve(kPasswordHistoryMax);
  history.push_back(HistoryEntry{*old, now});
  for (const auto& h : stored->password_history) {
    if (history.size() >= kPasswordHistoryMax) break;
    history.push_back(h);
  }
  for (auto& h : next.password_history) h.password.wipe();
  next.password_history = std::move(history);
  next.password_changed = now;
  return next;
}

void zeroize_item(VaultItem& item) {
  item.name.wipe();
  item.notes.wipe();
  if (item.login) {
    item.login->username.wipe();
    item.login->password.wipe();
    item.login->totp.wipe();
    for (auto& u : item.login->uris) u.wipe();
    wipe_extra(item.login->extra);
  }
  if (item.card) {
    auto& c = *item.card;
    for (auto* s : {&c.cardholder, &c.number, &c.exp_month, &c.exp_year, &c.cvv, &c.pin}) s->wipe();
    wipe_extra(c.extra);
  }
  if (item.identity) {
    auto& i = *item.identity;
    for (auto* s : {&i.title, &i.first_name, &i.middle_name, &i.last_name, &i.email, &i.phone, &i.company,
                    &i.address1, &i.address2, &i.city, &i.state, &i.postal_code, &i.country, &i.birthday,
                    &i.document_number, &i.tax_id}) {
      s->wipe();
    }
    wipe_extra(i.extra);
  }
  if (item.wifi) {
    item.wifi->ssid.wipe();
    item.wifi->password.wipe();
    wipe_extra(item.wifi->extra);
  }
  for (auto& f : item.fields) {
    f.name.wipe();
    f.value.wipe();
  }
  for (auto& h : item.password_history) h.password.wipe();
  wipe_extra(item.extra);
}

StrengthScore password_strength_score(std::string_view password, std::span<const std::string_view> user_inputs) {
  if (password.empty()) return {0, 0.0};
  const SecretString judged(utf8_prefix(password, kStrengthChars));
  std::vector<std::string> words;
  words.reserve(user_inputs.size());
  for (auto w : user_inputs) {
    if (!w.empty()) words.emplace_back(w);
  }
  std::vector<const char*> dict;
  dict.reserve(words.size() + 1);
  for (const auto& w : words) dict.push_back(w.c_str());
  dict.push_back(nullptr);
  const double bits = ZxcvbnMatch(judged.c_str(), dict.data(), nullptr);
  const double log10_guesses = std::max(0.0, bits * std::log10(2.0));
  std::uint8_t score = 4;
  if (log10_guesses < 3) score = 0;
  else if (log10_guesses < 6) score = 1;
  else if (log10_guesses < 8) score = 2;
  else if (log10_guesses < 10) score = 3;
  for (auto& w : words) secure_wipe(w.data(), w.size());
  return {score, log10_guesses};
}

bool item_name_before(const VaultItem& a, const VaultItem& b) {
  const SecretString la = unicode_lower(a.name.view());
  const SecretString lb = unicode_lower(b.name.view());
  return la.view() < lb.view();
}

}  // namespace zu::pass
