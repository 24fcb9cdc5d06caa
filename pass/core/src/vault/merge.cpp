#include "zu/pass/vault/merge.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "vault/lazy_values.hpp"
#include "vault/tombstone.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/saturate.hpp"

namespace zu::pass {

namespace {

using SecretKey = json::SecretValue::string_t;

SecretKey secret_key(std::string_view s) { return SecretKey(s.data(), s.size()); }

// Walks the ids of two copies' entry and tombstone maps together, ascending
// and each once, calling f(id, a1, t1, a2, t2) with the entry of each map for
// that id or null. The maps are sorted already: no id is copied or sorted, and
// nothing is looked up. Values may be moved out by f; the keys stay put.
template <class E1, class T1, class E2, class T2, class F>
void for_each_id(E1& a1, T1& t1, E2& a2, T2& t2, F&& f) {
  auto ia1 = a1.begin();
  auto it1 = t1.begin();
  auto ia2 = a2.begin();
  auto it2 = t2.begin();
  for (;;) {
    const std::string* least = nullptr;
    const auto consider = [&least](const auto& it, const auto& map) {
      if (it != map.end() && (!least || it->first < *least)) least = &it->first;
    };
    consider(ia1, a1);
    consider(it1, t1);
    consider(ia2, a2);
    consider(it2, t2);
    if (!least) return;
    const std::string& id = *least;
    const auto take = [&id](auto& it, auto& map) {
      return it != map.end() && it->first == id ? &(it++)->second : nullptr;
    };
    auto* e1 = take(ia1, a1);
    auto* s1 = take(it1, t1);
    auto* e2 = take(ia2, a2);
    auto* s2 = take(it2, t2);
    f(id, e1, s1, e2, s2);
  }
}

template <class T>
const T* find_in(const IdMap<T>& map, std::string_view id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

const json::SecretValue* find_value(VaultContents& c, std::string_view id) {
  auto it = c.item_values.find(id);
  return it == c.item_values.end() ? nullptr : &it->second;
}

bool names_an_id(const VaultContents& c, std::string_view id) {
  return c.index.items.contains(id) || c.index.tombstones.contains(id);
}

// A copy's values and sealed records, walked in ascending id order.
struct Walk {
  explicit Walk(VaultContents& c) : from(&c), value(c.item_values.begin()), sealed(c.sealed_items.begin()) {}
  VaultContents* from;
  decltype(VaultContents::item_values)::iterator value;
  SealedItemMap::iterator sealed;
};

// Moves from's node of id into `into`, stepping on from where the last id was
// found (ids come in ascending order), not looking it up from the root; it
// goes in at the end.
template <class Map>
void take(typename Map::iterator& at, Map& from, Map& into, const std::string& id) {
  while (at != from.end() && at->first < id) ++at;
  if (at == from.end() || at->first != id) return;
  into.insert(into.end(), from.extract(at++));
}

// Moves a copy's value and sealed record of an id into the merged contents.
class Carrier {
 public:
  Carrier(VaultContents& a, VaultContents& b) : walks_{Walk(a), Walk(b)} {}

  void carry(VaultContents& from, VaultContents& into, const std::string& id) {
    Walk& w = walks_[&from == walks_[0].from ? 0 : 1];
    take(w.value, from.item_values, into.item_values, id);
    take(w.sealed, from.sealed_items, into.sealed_items, id);
  }

 private:
  std::array<Walk, 2> walks_;
};

struct PendingCopy {
  std::string id;
  std::string original;
  json::SecretValue value;
  ItemEntry entry;
};

// The value of a conflict copy of a losing version, or none when there is
// nothing a user could open: an absent value, or one that is not an object.
// A copy without type or name would stop every later load, so it becomes a
// note named after the original.
std::optional<json::SecretValue> conflict_value(const json::SecretValue* loser, const json::SecretValue* winner,
                                                std::string_view cid, std::string_view original) {
  if (!loser || !loser->is_object()) return std::nullopt;
  json::SecretValue v = *loser;
  v[secret_key("id")] = json::SecretValue(secret_key(cid));
  v[secret_key("conflictOf")] = json::SecretValue(secret_key(original));
  auto type = v.find(secret_key("type"));
  if (type == v.end() || !type->is_string() ||
      !item_type_from_name(std::string_view(type->get_ref<const SecretKey&>()))) {
    v[secret_key("type")] = json::SecretValue(secret_key("note"));
  }
  auto name = v.find(secret_key("name"));
  if (name == v.end() || !name->is_string()) {
    json::SecretValue fallback(secret_key(""));
    if (winner && winner->is_object()) {
      auto wn = winner->find(secret_key("name"));
      if (wn != winner->end() && wn->is_string()) fallback = *wn;
    }
    v[secret_key("name")] = std::move(fallback);
  }
  return v;
}

const std::string& digest_of(const VaultContents& c) {
  static const std::string empty;
  return c.header_keys ? c.header_keys->digest : empty;
}

bool header_keys_differ(const HeaderKeys& a, const HeaderKeys& b) {
  return !(a.kdf == b.kdf) || !slots_equal(a.slots, b.slots) || a.digest != b.digest;
}

}  // namespace

VersionOrder compare_version_vectors(const VersionVector& a, const VersionVector& b) {
  bool a_ge = true, b_ge = true;
  auto ia = a.begin(), ib = b.begin();
  while (ia != a.end() || ib != b.end()) {
    std::int64_t ca = 0, cb = 0;
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      ca = (ia++)->second;
    } else if (ia == a.end() || ib->first < ia->first) {
      cb = (ib++)->second;
    } else {
      ca = (ia++)->second;
      cb = (ib++)->second;
    }
    if (ca < cb) a_ge = false;
    if (cb < ca) b_ge = false;
  }
  if (a_ge && b_ge) return VersionOrder::Equal;
  if (a_ge) return VersionOrder::FirstNewer;
  if (b_ge) return VersionOrder::SecondNewer;
  return VersionOrder::Concurrent;
}

std::string conflict_item_id(std::string_view id, std::string_view hash) {
  std::string text = "ZUPASS|conflict|";
  text.append(id);
  text.push_back('|');
  text.append(hash);
  const auto digest = crypto::sha256(text);
  std::array<std::uint8_t, 16> b{};
  std::copy_n(digest.begin(), 16, b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x80);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = hex_encode(std::span<const std::uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::optional<Tombstone> merge_tombstones(const Tombstone* a, const Tombstone* b) {
  if (!a && !b) return std::nullopt;
  if (!a) return *b;
  if (!b) return *a;
  const bool a_wins = a->m > b->m || (a->m == b->m && a->d > b->d);
  Tombstone out = a_wins ? *a : *b;
  out.v = version_vector_join(a->v, b->v);
  return out;
}

bool same_item_value(const json::SecretValue* a, const json::SecretValue* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (!a->is_object() || !b->is_object()) return json::same_value(*a, *b);
  // Objects without their top-level "modified", compared without copying them.
  const SecretKey modified = secret_key("modified");
  const auto& oa = a->get_ref<const json::SecretValue::object_t&>();
  const auto& ob = b->get_ref<const json::SecretValue::object_t&>();
  const std::size_t na = oa.size() - oa.count(modified);
  const std::size_t nb = ob.size() - ob.count(modified);
  if (na != nb) return false;
  for (const auto& [key, value] : oa) {
    if (key == modified) continue;
    auto found = ob.find(key);
    if (found == ob.end() || !json::same_value(value, found->second)) return false;
  }
  return true;
}

bool slots_equal(const Slots& a, const Slots& b) {
  if (a.password.nonce != b.password.nonce || a.password.ct != b.password.ct) return false;
  if (a.recovery.has_value() != b.recovery.has_value()) return false;
  if (!a.recovery) return true;
  const RecoverySlot& ra = *a.recovery;
  const RecoverySlot& rb = *b.recovery;
  return ra.kdf == rb.kdf && ra.salt == rb.salt && ra.nonce == rb.nonce && ra.ct == rb.ct;
}

bool sibling_name_before(std::string_view key, std::string_view a, std::string_view b) {
  const auto matches = [key](std::string_view name) {
    if (name.size() != key.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(name[i]) != lower(key[i])) return false;
    }
    return true;
  };
  const bool ma = matches(a), mb = matches(b);
  if (ma != mb) return ma;
  return a < b;  // char_traits<char> compares as unsigned bytes
}

namespace {

// Puts what stays of an id into the merged maps; true when it is the entry.
// Ids come in ascending order, so the end is where each goes.
template <class Entry>
bool place(IdMap<Entry>& entries, IdMap<Tombstone>& tombstones, const std::string& id,
           std::optional<Entry>& entry, std::optional<Tombstone>& tombstone) {
  if (entry) {
    entries.emplace_hint(entries.end(), id, std::move(*entry));
    return true;
  }
  if (tombstone) tombstones.emplace_hint(tombstones.end(), id, std::move(*tombstone));
  return false;
}

// A conflict copy of the losing version of `id`, unless both versions hold the
// same value (vw the winner's, vl the loser's), the copy's id is taken already
// (the pair was met before), or the losing value is nothing a user could open.
template <class Taken>
std::optional<PendingCopy> conflict_copy(const std::string& id, const ItemEntry& loser, const json::SecretValue* vw,
                                         const json::SecretValue* vl, Taken&& taken) {
  if (same_item_value(vw, vl)) return std::nullopt;
  std::string cid = conflict_item_id(id, loser.h);
  if (taken(std::as_const(cid))) return std::nullopt;
  auto value = conflict_value(vl, vw, cid, id);
  if (!value) return std::nullopt;
  PendingCopy p;
  p.entry.d = loser.d;
  p.entry.r = 1;
  p.entry.m = loser.m;
  p.entry.v = loser.v;
  p.entry.extra = loser.extra;
  p.id = std::move(cid);
  p.original = id;
  p.value = std::move(*value);
  return p;
}

// One id's item entries in two copies: the one copy's, the same sealed record
// with both vectors joined, the newer by version vector, or for concurrent
// changes the later by (m, d, h) with both vectors joined, after
// on_concurrent(loser, first_wins) has had its say on a conflict copy. The
// picked entry moves out; from_first says whose it is.
template <class OnConcurrent>
std::optional<ItemEntry> pick_entry(ItemEntry* e1, ItemEntry* e2, bool& from_first, OnConcurrent&& on_concurrent) {
  from_first = true;
  if (!e1 && !e2) return std::nullopt;
  if (!e2) return std::move(*e1);
  from_first = false;
  if (!e1) return std::move(*e2);
  from_first = true;
  if (e1->h == e2->h) {
    std::optional<ItemEntry> same(std::move(*e1));
    // Copies that agree mostly hold equal vectors too, whose join is the
    // vector itself unless it holds a zero count (which a join drops).
    VersionVector& v = same->v;
    const bool has_zero = std::any_of(v.begin(), v.end(), [](const auto& kv) { return kv.second == 0; });
    if (has_zero || v != e2->v) v = version_vector_join(v, e2->v);
    return same;
  }
  const VersionOrder order = compare_version_vectors(e1->v, e2->v);
  if (order == VersionOrder::FirstNewer) return std::move(*e1);
  from_first = false;
  if (order == VersionOrder::SecondNewer) return std::move(*e2);
  const bool first_wins = std::tie(e1->m, e1->d, e1->h) > std::tie(e2->m, e2->d, e2->h);
  from_first = first_wins;
  VersionVector joined = version_vector_join(e1->v, e2->v);
  on_concurrent(std::as_const(first_wins ? *e2 : *e1), first_wins);
  std::optional<ItemEntry> won(std::move(first_wins ? *e1 : *e2));
  won->v = std::move(joined);
  return won;
}

struct ItemPick {
  std::optional<ItemEntry> entry;
  VaultContents* source = nullptr;  // the copy whose value and sealed record go with it
};

// pick_entry between two whole copies; the conflict copy's id is taken when
// either copy names it.
ItemPick pick_item(VaultContents& current, VaultContents& incoming, const std::string& id, ItemEntry* e1,
                   ItemEntry* e2, std::vector<PendingCopy>& pending, const lazy::ValueOf& value_of) {
  bool from_first = true;
  std::optional<ItemEntry> entry = pick_entry(e1, e2, from_first, [&](const ItemEntry& loser, bool first_wins) {
    VaultContents& winner = first_wins ? current : incoming;
    VaultContents& other = first_wins ? incoming : current;
    const auto taken = [&](const std::string& cid) { return names_an_id(winner, cid) || names_an_id(other, cid); };
    if (auto copy = conflict_copy(id, loser, value_of(winner, id), value_of(other, id), taken)) {
      pending.push_back(std::move(*copy));
    }
  });
  return {std::move(entry), from_first ? &current : &incoming};
}

// Phase 1, items and their tombstones, id by id: the picked entry against the
// later tombstone. An entry that stays brings its value and sealed record
// along; the conflict copies made on the way are returned for sealing.
std::vector<PendingCopy> merge_items(VaultContents& current, VaultContents& incoming, VaultContents& merged,
                                     const lazy::ValueOf& value_of) {
  std::vector<PendingCopy> pending;
  IndexV2& ci = current.index;
  IndexV2& ii = incoming.index;
  Carrier carrier(current, incoming);
  for_each_id(ci.items, ci.tombstones, ii.items, ii.tombstones,
              [&](const std::string& id, ItemEntry* e1, const Tombstone* t1, ItemEntry* e2, const Tombstone* t2) {
                ItemPick pick = pick_item(current, incoming, id, e1, e2, pending, value_of);
                std::optional<Tombstone> t = merge_tombstones(t1, t2);
                resolve_tombstone(pick.entry, t, TombstoneRule::ByVersion);
                if (place(merged.index.items, merged.index.tombstones, id, pick.entry, t)) {
                  carrier.carry(*pick.source, merged, id);
                }
              });
  return pending;
}

// Phase 2: the conflict copies are sealed as new items, after every id of the
// copies is settled, and their ids reported.
void seal_conflict_copies(std::vector<PendingCopy>& pending, const SealItemValue& seal, VaultContents& merged,
                          std::vector<std::string>& conflict_copies) {
  for (PendingCopy& p : pending) {
    auto [sealed, hash] = seal(p.id, p.value);
    p.entry.h = std::move(hash);
    merged.sealed_items.insert_or_assign(p.id, std::move(sealed));
    merged.item_values.insert_or_assign(p.id, std::move(p.value));
    merged.index.items.insert_or_assign(p.id, std::move(p.entry));
    conflict_copies.push_back(std::move(p.id));
  }
}

// One id's folder entries in the two copies: the one copy's, the newer by
// version vector, or for concurrent changes the later by (m, d) with both
// vectors joined. Folders make no conflict copies.
std::optional<FolderEntry> pick_folder(const FolderEntry* f1, const FolderEntry* f2) {
  if (!f1 && !f2) return std::nullopt;
  if (!f2) return *f1;
  if (!f1) return *f2;
  const VersionOrder order = compare_version_vectors(f1->v, f2->v);
  if (order == VersionOrder::FirstNewer) return *f1;
  if (order == VersionOrder::SecondNewer) return *f2;
  const bool first_wins = f1->m > f2->m || (f1->m == f2->m && f1->d > f2->d);
  FolderEntry won = first_wins ? *f1 : *f2;
  won.v = version_vector_join(f1->v, f2->v);
  return won;
}

// Phase 3, folders and their tombstones, id by id, as items are.
void merge_folders(const IndexV2& ci, const IndexV2& ii, IndexV2& out) {
  for_each_id(ci.folders, ci.folder_tombstones, ii.folders, ii.folder_tombstones,
              [&](const std::string& id, const FolderEntry* f1, const Tombstone* t1, const FolderEntry* f2,
                  const Tombstone* t2) {
                std::optional<FolderEntry> f = pick_folder(f1, f2);
                std::optional<Tombstone> t = merge_tombstones(t1, t2);
                resolve_tombstone(f, t, TombstoneRule::ByVersion);
                place(out.folders, out.folder_tombstones, id, f, t);
              });
}

// Phase 4, the key entry and the key material with it: the later key entry by
// (m, d, header digest) wins; header_changed when incoming keys win over
// different ones.
void merge_keys(const VaultContents& current, const VaultContents& incoming, VaultContents& merged,
                bool& header_changed) {
  const KeysEntry& ck = current.index.keys;
  const KeysEntry& ik = incoming.index.keys;
  const bool incoming_keys_win =
      ik.m > ck.m ||
      (ik.m == ck.m && (ik.d > ck.d || (ik.d == ck.d && digest_of(incoming) > digest_of(current))));
  if (incoming_keys_win) {
    merged.index.keys = ik;
    if (incoming.header_keys) {
      if (!current.header_keys || header_keys_differ(*incoming.header_keys, *current.header_keys)) {
        header_changed = true;
      }
      merged.header_keys = incoming.header_keys;
    } else {
      merged.header_keys = current.header_keys;
    }
  } else {
    merged.index.keys = ck;
    merged.header_keys = current.header_keys ? current.header_keys : incoming.header_keys;
  }
}

// Phase 5, devices: the union; for a device in both, the highest counter and
// time, and the name (with its extra members) of the later sighting.
void merge_devices(const IndexV2& ci, const IndexV2& ii, IndexV2& out) {
  out.devices = ci.devices;
  for (const auto& [id, d] : ii.devices) {
    auto [it, added] = out.devices.try_emplace(id, d);
    if (added) continue;
    Device& e = it->second;
    if (d.at > e.at || (d.at == e.at && d.name > e.name)) {
      e.name = d.name;
      for (const auto& [k, v] : d.extra) e.extra.insert_or_assign(k, v);
    }
    e.c = std::max(e.c, d.c);
    e.at = std::max(e.at, d.at);
  }
}

// Phase 6, the index's own fields: the higher counter and modification time,
// the earlier known creation time, extra members with the current copy's first.
void merge_index_fields(const IndexV2& ci, const IndexV2& ii, IndexV2& out) {
  out.schema = 2;
  out.counter = std::max(ci.counter, ii.counter);
  out.modified = std::max(ci.modified, ii.modified);
  if (ci.created != 0 && ii.created != 0) {
    out.created = std::min(ci.created, ii.created);
  } else {
    out.created = ci.created != 0 ? ci.created : ii.created;
  }
  out.extra = ii.extra;
  for (const auto& [k, v] : ci.extra) out.extra.insert_or_assign(k, v);
}

}  // namespace

namespace {

// Phases 3 to 6: everything but the items, from the two copies' indexes and
// header keys.
void merge_rest(const VaultContents& current, const VaultContents& incoming, VaultContents& merged,
                bool& header_changed) {
  merge_folders(current.index, incoming.index, merged.index);
  merge_keys(current, incoming, merged, header_changed);
  merge_devices(current.index, incoming.index, merged.index);
  merge_index_fields(current.index, incoming.index, merged.index);
}

VaultContents merge_two(VaultContents current, VaultContents incoming, const SealItemValue& seal,
                        std::vector<std::string>& conflict_copies, bool& header_changed,
                        const lazy::ValueOf& value_of) {
  VaultContents merged;
  std::vector<PendingCopy> pending = merge_items(current, incoming, merged, value_of);
  seal_conflict_copies(pending, seal, merged, conflict_copies);
  merge_rest(current, incoming, merged, header_changed);
  return merged;
}

// Folding the copies into the base one after another rebuilds every map once
// per copy. This gives the same result in one pass over the ids of all copies:
// each id's entries are folded in copy order on their own, which is exact
// because an id's outcome in a round depends only on that id's entries, on
// which ids the earlier copies name, and on the conflict copies made so far.
// A conflict copy made in round r is an id of its own that joins the fold
// from round r + 1 on; those folds are run afterwards, round by round, each
// replacing whatever fold its id had from the copies alone (which cannot have
// started before round r + 1, since the copy's id was named by no copy up to r,
// and which left the copies' entries in place for that reason).
class FoldAll {
 public:
  FoldAll(std::vector<VaultContents*> copies, const SealItemValue& seal, const lazy::ValueOf& value_of)
      : c_(std::move(copies)), seal_(seal), value_of_(value_of) {}

  // The merged items, tombstones, values and sealed records; the conflict
  // copies made, in no particular order.
  void run(VaultContents& merged, std::vector<std::string>& conflict_copies) {
    walk_all();
    fold_made_copies();
    assemble(merged, conflict_copies);
  }

 private:
  struct Made {
    PendingCopy copy;
    std::size_t round = 0;
    SealedItem sealed;
    bool live = true;  // false once the fold that made it is replaced
  };

  // One id's state after the rounds folded so far; its value and sealed
  // record are those of copy `src`, or of the conflict copy `from`.
  struct Fold {
    std::optional<ItemEntry> entry;
    std::optional<Tombstone> tomb;
    std::size_t src = 0;
    Made* from = nullptr;
    std::vector<Made*> made;
    bool replaced = false;
  };

  const json::SecretValue* value_in(const Fold& f, const std::string& id) {
    if (f.from) return &f.from->copy.value;
    return value_of_(*c_[f.src], id);
  }

  // Whether copies 0..j name id (as the state before round j and copy j do).
  bool named_up_to(const std::string& id, std::size_t j) const {
    for (std::size_t i = 0; i <= j; ++i) {
      if (names_an_id(*c_[i], id)) return true;
    }
    return false;
  }

  // Round j for one id: copy j's entry and tombstone against the state.
  void step(Fold& f, const std::string& id, std::size_t j, ItemEntry* e2, const Tombstone* t2) {
    if (!e2 && !t2 && !(f.entry && f.tomb)) return;  // nothing would change
    // Nor does the same record under the same vector (without a zero count,
    // which a join drops), as copies that agree mostly give.
    if (e2 && !t2 && f.entry && !f.tomb && f.entry->h == e2->h && f.entry->v == e2->v &&
        std::none_of(e2->v.begin(), e2->v.end(), [](const auto& kv) { return kv.second == 0; })) {
      return;
    }
    bool from_first = true;
    std::optional<ItemEntry> picked =
        pick_entry(f.entry ? &*f.entry : nullptr, e2, from_first, [&](const ItemEntry& loser, bool first_wins) {
          const json::SecretValue* mine = value_in(f, id);
          const json::SecretValue* theirs = value_of_(*c_[j], id);
          const auto taken = [&](const std::string& cid) {
            return named_up_to(cid, j) ||
                   std::any_of(f.made.begin(), f.made.end(), [&](const Made* m) { return m->copy.id == cid; });
          };
          auto copy = first_wins ? conflict_copy(id, loser, mine, theirs, taken)
                                 : conflict_copy(id, loser, theirs, mine, taken);
          if (copy) {
            made_.push_back(Made{std::move(*copy), j, {}, true});
            f.made.push_back(&made_.back());
          }
        });
    if (!from_first) {
      f.src = j;
      f.from = nullptr;
    }
    f.tomb = merge_tombstones(f.tomb ? &*f.tomb : nullptr, t2);
    resolve_tombstone(picked, f.tomb, TombstoneRule::ByVersion);
    f.entry = std::move(picked);
  }

  // Every id any copy names, ascending, each folded over all copies.
  void walk_all() {
    struct Cursor {
      IdMap<ItemEntry>::iterator e, e_end;
      IdMap<Tombstone>::iterator t, t_end;
    };
    std::vector<Cursor> at;
    for (VaultContents* c : c_) {
      at.push_back({c->index.items.begin(), c->index.items.end(), c->index.tombstones.begin(),
                    c->index.tombstones.end()});
    }
    std::vector<ItemEntry*> e(c_.size());
    std::vector<const Tombstone*> t(c_.size());
    std::size_t most = 0;
    for (const VaultContents* c : c_) most = std::max(most, c->index.items.size() + c->index.tombstones.size());
    walked_.reserve(most);
    for (;;) {
      const std::string* least = nullptr;
      for (const Cursor& k : at) {
        if (k.e != k.e_end && (!least || k.e->first < *least)) least = &k.e->first;
        if (k.t != k.t_end && (!least || k.t->first < *least)) least = &k.t->first;
      }
      if (!least) return;
      const std::string& id = *least;
      for (std::size_t j = 0; j < at.size(); ++j) {
        Cursor& k = at[j];
        e[j] = k.e != k.e_end && k.e->first == id ? &(k.e++)->second : nullptr;
        t[j] = k.t != k.t_end && k.t->first == id ? &(k.t++)->second : nullptr;
      }
      // An id that neither the base nor the first copy names may be a
      // conflict copy made in round 1 or later, whose fold then starts over
      // from the copies' own entries: they are folded from copies here, so
      // the copies keep them. (Every other id moves its entries.)
      const bool late = !e[0] && !t[0] && (c_.size() < 2 || (!e[1] && !t[1]));
      std::vector<std::optional<ItemEntry>> kept;
      if (late) {
        kept.resize(c_.size());
        for (std::size_t j = 0; j < e.size(); ++j) {
          if (e[j]) e[j] = &kept[j].emplace(*e[j]);
        }
      }
      Fold f;
      if (e[0]) f.entry = std::move(*e[0]);
      if (t[0]) f.tomb = *t[0];
      for (std::size_t j = 1; j < c_.size(); ++j) step(f, id, j, e[j], t[j]);
      walked_.emplace_back(&id, std::move(f));
    }
  }

  Fold* fold_of(const std::string& id) {
    if (auto it = extra_.find(id); it != extra_.end()) return &it->second;
    auto it = std::lower_bound(walked_.begin(), walked_.end(), id,
                               [](const auto& w, const std::string& key) { return *w.first < key; });
    if (it != walked_.end() && *it->first == id && !it->second.replaced) return &it->second;
    return nullptr;
  }

  // The conflict copies, earliest round first: a copy made in round r can only
  // replace the fold of an id first named after round r, whose own copies come
  // later still, so no copy is folded before the fold that made it is final.
  void fold_made_copies() {
    std::vector<std::vector<Made*>> by_round(c_.size());
    const auto file = [&by_round](const Fold& f) {
      for (Made* m : f.made) by_round[m->round].push_back(m);
    };
    for (const auto& w : walked_) file(w.second);
    for (std::size_t r = 1; r < by_round.size(); ++r) {
      for (std::size_t i = 0; i < by_round[r].size(); ++i) {
        Made* m = by_round[r][i];
        if (!m->live) continue;
        const std::string id = m->copy.id;
        if (Fold* old = fold_of(id)) {
          for (Made* gone : old->made) gone->live = false;
          old->replaced = true;
        }
        auto [sealed, hash] = seal_(id, m->copy.value);
        m->sealed = std::move(sealed);
        m->copy.entry.h = std::move(hash);
        Fold f;
        f.entry = m->copy.entry;
        f.from = m;
        for (std::size_t j = r + 1; j < c_.size(); ++j) {
          IndexV2& index = c_[j]->index;
          auto e = index.items.find(id);
          auto t = index.tombstones.find(id);
          step(f, id, j, e == index.items.end() ? nullptr : &e->second,
               t == index.tombstones.end() ? nullptr : &t->second);
        }
        extra_.insert_or_assign(id, std::move(f));
        file(extra_.at(id));
      }
    }
  }

  void assemble(VaultContents& merged, std::vector<std::string>& conflict_copies) {
    std::vector<Walk> walks;
    for (VaultContents* c : c_) walks.emplace_back(*c);
    // The base's entry nodes serve the merged index (nothing reads the base's
    // entries any more), so most entries need no node and key of their own.
    IdMap<ItemEntry>& base_items = c_[0]->index.items;
    auto base_at = base_items.begin();
    const auto place_one = [&](const std::string& id, Fold& f) {
      for (Made* m : f.made) {
        if (m->live) conflict_copies.push_back(m->copy.id);
      }
      if (!f.entry) {
        if (f.tomb) merged.index.tombstones.emplace_hint(merged.index.tombstones.end(), id, std::move(*f.tomb));
        return;
      }
      while (base_at != base_items.end() && base_at->first < id) ++base_at;
      if (base_at != base_items.end() && base_at->first == id) {
        auto node = base_items.extract(base_at++);
        node.mapped() = std::move(*f.entry);
        merged.index.items.insert(merged.index.items.end(), std::move(node));
      } else {
        merged.index.items.emplace_hint(merged.index.items.end(), id, std::move(*f.entry));
      }
      if (f.from) {
        merged.item_values.emplace_hint(merged.item_values.end(), id, std::move(f.from->copy.value));
        merged.sealed_items.emplace_hint(merged.sealed_items.end(), id, std::move(f.from->sealed));
        return;
      }
      VaultContents& from = *c_[f.src];
      Walk& w = walks[f.src];
      take(w.value, from.item_values, merged.item_values, id);
      take(w.sealed, from.sealed_items, merged.sealed_items, id);
    };
    // The walked ids and the made copies' ids, ascending together.
    auto x = extra_.begin();
    for (auto& [id, f] : walked_) {
      for (; x != extra_.end() && x->first < *id; ++x) place_one(x->first, x->second);
      if (x != extra_.end() && x->first == *id) continue;  // replaced: placed from extra_
      place_one(*id, f);
    }
    for (; x != extra_.end(); ++x) place_one(x->first, x->second);
  }

  std::vector<VaultContents*> c_;
  const SealItemValue& seal_;
  const lazy::ValueOf& value_of_;
  std::deque<Made> made_;  // stable addresses
  std::vector<std::pair<const std::string*, Fold>> walked_;
  std::map<std::string, Fold, std::less<>> extra_;
};

}  // namespace

VaultContents merge_vaults(VaultContents current, VaultContents incoming, const SealItemValue& seal,
                           std::vector<std::string>& conflict_copies, bool& header_changed) {
  return merge_two(std::move(current), std::move(incoming), seal, conflict_copies, header_changed, find_value);
}

SiblingMergeResult merge_sibling_vaults(VaultContents base, std::vector<NamedContents> copies,
                                        std::string_view own_device_id, std::int64_t now,
                                        const SealItemValue& seal) {
  return lazy::merge_sibling_vaults(std::move(base), std::move(copies), own_device_id, now, seal, find_value);
}

SiblingMergeResult lazy::merge_sibling_vaults(VaultContents base, std::vector<NamedContents> copies,
                                              std::string_view own_device_id, std::int64_t now,
                                              const SealItemValue& seal, const ValueOf& value_of,
                                              std::vector<VaultContents>* spent) {
  std::stable_sort(copies.begin(), copies.end(), [](const NamedContents& a, const NamedContents& b) {
    return sibling_name_before(kMainVaultName, a.first, b.first);
  });

  SiblingMergeResult result;
  if (!copies.empty()) {
    for (const auto& [id, dev] : base.index.devices) {
      if (id == own_device_id) continue;
      std::int64_t seen = 0;
      for (const NamedContents& copy : copies) {
        if (const Device* d = find_in(copy.second.index.devices, id)) seen = std::max(seen, d->c);
      }
      if (dev.c > seen) result.rollback_devices.push_back(id);
    }
  }

  VaultContents state;
  if (copies.empty()) {
    state = std::move(base);
  } else {
    std::vector<VaultContents*> all{&base};
    for (NamedContents& copy : copies) all.push_back(&copy.second);
    FoldAll(all, seal, value_of).run(state, result.conflict_copies);
    if (spent) {
      // What the fold left of the base's items; the rest of its index goes on.
      VaultContents& left = spent->emplace_back();
      left.index.items = std::move(base.index.items);
      left.index.tombstones = std::move(base.index.tombstones);
      left.item_values = std::move(base.item_values);
    }
    // The rest is small: folded copy by copy as merge_vaults does.
    VaultContents rest;
    rest.index = std::move(base.index);
    rest.header_keys = std::move(base.header_keys);
    for (NamedContents& copy : copies) {
      VaultContents next;
      merge_rest(rest, copy.second, next, result.header_changed);
      rest = std::move(next);
    }
    state.header_keys = std::move(rest.header_keys);
    IndexV2& into = state.index;
    IndexV2& from = rest.index;
    into.schema = from.schema;
    into.counter = from.counter;
    into.created = from.created;
    into.modified = from.modified;
    into.folders = std::move(from.folders);
    into.folder_tombstones = std::move(from.folder_tombstones);
    into.keys = std::move(from.keys);
    into.devices = std::move(from.devices);
    into.extra = std::move(from.extra);
  }
  if (spent) {
    for (NamedContents& copy : copies) spent->push_back(std::move(copy.second));
  }
  copies.clear();

  const std::int64_t bound = saturating_add(now, -kTombstoneMaxAgeMs);
  std::erase_if(state.index.tombstones, [bound](const auto& kv) { return kv.second.m < bound; });
  std::erase_if(state.index.folder_tombstones, [bound](const auto& kv) { return kv.second.m < bound; });

  auto& cc = result.conflict_copies;
  std::sort(cc.begin(), cc.end());
  cc.erase(std::unique(cc.begin(), cc.end()), cc.end());
  std::erase_if(cc, [&](const std::string& id) { return !state.index.items.contains(id); });

  result.rollback = !result.rollback_devices.empty();
  result.state = std::move(state);
  return result;
}

}  // namespace zu::pass
