// Item operations of the record itself: password history, wiping and name order.
#include "zu/pass/records/item_utils.hpp"

#include <vector>

#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// The result points into the item itself, so it holds only while that item is neither moved nor
// given a new part. Null covers both a type without a password and a Login or Wifi whose own part
// is absent.
const SecretString* password_of(const VaultItem& item) {
  if (item.type == ItemType::Login && item.login) return &item.login->password;
  if (item.type == ItemType::Wifi && item.wifi) return &item.wifi->password;
  return nullptr;
}

bool has_password(const VaultItem& item) {
  const auto* p = password_of(item);
  return p && !p->empty();
}

// Strings are wiped over their whole capacity, since bytes of an earlier, longer text may lie past
// the current end. Arrays and objects are walked recursively; numbers, booleans and nulls stay as
// they are.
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

VaultItem apply_password_history(VaultItem next, const VaultItem* stored, std::int64_t now) {
  if (!stored) {
    next.password_changed = has_password(next) ? now : 0;
    return next;
  }
  const SecretString* old = password_of(*stored);
  // With no earlier password there is nothing to retire, so next keeps the history it came with
  // and is dated only if it now has a password.
  if (!old || old->empty()) {
    if (has_password(next)) next.password_changed = now;
    return next;
  }
  // A missing login or wifi part compares as an empty text and so counts as a change. Any other
  // type skips the comparison, and the stored password is retired.
  if (next.type == ItemType::Login || next.type == ItemType::Wifi) {
    const SecretString* current = password_of(next);
    const std::string_view now_password = current ? current->view() : std::string_view();
    if (now_password == old->view()) return next;
  }
  std::vector<HistoryEntry> history;
  history.reserve(kPasswordHistoryMax);
  // Newest first: the retired password is dated with the moment it was replaced, then the stored
  // entries follow until the cap, which drops the oldest.
  history.push_back(HistoryEntry{*old, now});
  for (const auto& h : stored->password_history) {
    if (history.size() >= kPasswordHistoryMax) break;
    history.push_back(h);
  }
  // The history that next brought along is wiped and replaced by the one built from stored, so a
  // caller's edits to it do not survive a password change.
  for (auto& h : next.password_history) h.password.wipe();
  next.password_history = std::move(history);
  next.password_changed = now;
  return next;
}

void zeroize_item(VaultItem& item) {
  item.name.wipe();
  item.notes.wipe();
  // Each part is wiped if present, whatever item.type says.
  if (item.login) {
    item.login->username.wipe();
    item.login->password.wipe();
    item.login->totp.wipe();
    for (auto& u : item.login->uris) u.wipe();
    wipe_extra(item.login->extra);
  }
  if (item.card) {
    auto& c = *item.card;
    // The list holds addresses because an initializer list of strings would copy the secrets and
    // wipe only the copies.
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

// Names that differ only in case come before neither one, so an unstable sort may leave them in
// either order.
bool item_name_before(const VaultItem& a, const VaultItem& b) {
  const SecretString la = unicode_lower(a.name.view());
  const SecretString lb = unicode_lower(b.name.view());
  return la.view() < lb.view();
}

}  // namespace zu::pass
