/*
 * Turns a list of signed records into one group state: members, removed devices, open proposals
 * and key records. group_fold_log keeps the records whose signature verifies, with verdicts shared
 * between calls in one cache, then picks the genesis and narrows the list to its group. Fold
 * alternates admitting devices and collecting revocations until the revocations stop changing,
 * since each decides what the other may count. Between these steps records travel as pointers into
 * the caller's span, which must stay alive and unchanged until the state is built.
 */
#include "zu/sync/node/group_state.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/net/identity.hpp"

namespace zu::sync {

// The reference points into body, so it is good only while that body lives and keeps its value.
const std::string& body_group(const Body& body) {
  return std::visit([](const auto& b) -> const std::string& { return b.group; }, body.v);
}

// Gives an empty string unless the text is 64 hex digits, the 32 bytes of a key.
std::string device_id_of_key_text(std::string_view key) {
  if (key.size() != 64) return {};
  auto bytes = hex_decode(key);
  if (!bytes || bytes->size() != 32) return {};
  return net::device_id_from_key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

// Drops dashes and raises ASCII letters, so "ab-c1" becomes "ABC1"; other characters pass as they
// are.
std::string normalise_device_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

DeviceInfo device_info_clone(const GroupMember& m) { return DeviceInfo{m.key, m.boxk, m.name, m.platform, m.trusted}; }

namespace {

// Verdicts by the SHA-256 of body text, signer and signature (the digest
// whose first half is the record id) and the signer's length: the body text
// is one JSON value, so with that length the three parts are fixed.
class VerdictCache {
 public:
  struct Key {
    std::array<std::uint8_t, 32> digest;
    std::size_t by_size;
    auto operator<=>(const Key&) const = default;
  };

  std::optional<bool> find(const Key& k) const {
    std::lock_guard lock(mu_);
    const auto it = verdicts_.find(k);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }

  void put(const Key& k, bool ok) {
    std::lock_guard lock(mu_);
    // A full cache is emptied whole; the only cost is that later records are verified again.
    if (verdicts_.size() >= kVerdictCacheSize) verdicts_.clear();
    verdicts_.emplace(k, ok);
  }

  void clear() {
    std::lock_guard lock(mu_);
    verdicts_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, bool> verdicts_;
};

VerdictCache& verdicts() {
  static VerdictCache cache;
  return cache;
}

}  // namespace

void group_fold_forget_verdicts() { verdicts().clear(); }

std::vector<VerifiedRecord> group_fold_verified_records(std::span<const Record> records) {
  std::vector<VerifiedRecord> out;
  out.reserve(records.size());
  auto& cache = verdicts();
  std::string body;
  for (const auto& r : records) {
    body.clear();
    body_to_json_bytes(r.body, body);
    crypto::Sha256 h;
    h.update(body);
    h.update(r.by);
    h.update(r.sig);
    // With equal bodies, signer "ab" and signature "c" hash like "a" and "bc"; the sizes 2 and 1
    // keep their verdicts apart.
    const VerdictCache::Key key{h.finish(), r.by.size()};
    auto ok = cache.find(key);
    if (!ok) {
      // Runs outside the cache's lock, so a check holds up no other thread. Two threads may verify
      // the same record; put then keeps the first verdict.
      ok = verify_group_record(r);
      cache.put(key, *ok);
    }
    // The record id: the digest's first 16 bytes (group_record_id).
    if (*ok) out.push_back({&r, hex_encode(std::span<const std::uint8_t>(key.digest.data(), 16))});
  }
  return out;
}

std::vector<VerifiedRecord> group_fold_same_group(std::span<const VerifiedRecord> verified, std::string_view group) {
  std::vector<VerifiedRecord> out;
  for (const auto& v : verified)
    if (body_group(v.record->body) == group) out.push_back(v);
  return out;
}

namespace {

struct Revocation {
  std::string by;
  std::set<std::string> keep;
  std::int64_t at = 0;
  friend bool operator==(const Revocation&, const Revocation&) = default;
};
using Revocations = std::map<std::string, Revocation>;
using Members = std::map<std::string, GroupMember>;

GroupMember member_from(const DeviceInfo& dev, const std::string& by, std::int64_t at) {
  return GroupMember{dev.key, dev.boxk, dev.name, dev.platform, dev.trusted, device_id_of_key_text(dev.key), by, at};
}

// A record of a revoked signer counts only when the revocation kept it.
bool counts(const Revocations& r, const std::string& signer, const std::string& id) {
  const auto it = r.find(signer);
  return it == r.end() || it->second.keep.contains(id);
}

bool trusted_in(const Members& m, const std::string& key) {
  const auto it = m.find(key);
  return it != m.end() && it->second.trusted;
}

class Fold {
 public:
  Fold(std::vector<VerifiedRecord> list, const Record& genesis) : list_(std::move(list)), genesis_(genesis) {
    for (std::size_t i = 0; i < list_.size(); ++i) by_id_.try_emplace(list_[i].id, i);
  }

  GroupState run() {
    Revocations r;
    Members m;
    // Once settled, m was built from the same r that results gets. If the rounds run out first, r
    // comes from one step after m.
    for (int i = 0; i < kFoldMaxIterations; ++i) {
      m = admit(r);
      Revocations next = revoke(m, r);
      const bool settled = next == r;
      r = std::move(next);
      if (settled) break;
    }
    return results(m, r);
  }

 private:
  Members admit(const Revocations& r) const {
    const auto& g = std::get<Body::Genesis>(genesis_.body.v);
    Members m;
    m.emplace(g.dev.key, member_from(g.dev, g.dev.key, g.at));
    // An add may stand before the one that admits its signer, hence the repeated passes. With "B
    // adds C" listed before "A adds B", A the genesis device and B trusted, the first pass admits
    // B, the second C, and the third finds nothing and ends the loop.
    for (bool admitted = true; admitted;) {
      admitted = false;
      for (const auto& e : list_) {
        const auto* add = std::get_if<Body::Add>(&e.record->body.v);
        // The first add that counts fixes a device's name, platform and trust; later ones for that
        // key change nothing.
        if (add == nullptr || m.contains(add->dev.key)) continue;
        if (!trusted_in(m, e.record->by) || !counts(r, e.record->by, e.id)) continue;
        m.emplace(add->dev.key, member_from(add->dev, e.record->by, add->at));
        admitted = true;
      }
    }
    return m;
  }

  // The proposal must name the same target and come from a member, who need not be trusted.
  bool proposal_holds(const Members& m, const Revocations& r, const Body::Revoke& rv) const {
    const auto it = by_id_.find(rv.proposal);
    if (it == by_id_.end()) return false;
    const auto& e = list_[it->second];
    const auto* p = std::get_if<Body::Propose>(&e.record->body.v);
    return p != nullptr && p->target == rv.target && m.contains(e.record->by) && counts(r, e.record->by, e.id);
  }

  Revocations revoke(const Members& m, const Revocations& r) const {
    // Starting from r means a revocation, once found, is never withdrawn, even if its signer later
    // loses standing. Entries and keep sets only grow, which lets the rounds settle.
    Revocations next = r;
    for (const auto& e : list_) {
      const auto* rv = std::get_if<Body::Revoke>(&e.record->body.v);
      if (rv == nullptr) continue;
      const std::string& signer = e.record->by;
      // Tested against r, not next: a revocation found in this pass affects other signers' records
      // from the next round on. No device can revoke itself.
      if (!counts(r, signer, e.id) || rv->target == signer || !trusted_in(m, signer)) continue;
      if (!proposal_holds(m, r, *rv)) continue;
      auto [entry, fresh] = next.try_emplace(rv->target);
      if (fresh) {
        entry->second.by = signer;
        entry->second.at = rv->at;
      }
      // Several revocations of one target join their keep sets: {a} and {b} keep both records. The
      // signer and time stay those of the first.
      entry->second.keep.insert(rv->keep.begin(), rv->keep.end());
    }
    return next;
  }

  GroupState results(const Members& m, const Revocations& r) const {
    GroupState s;
    s.group = std::get<Body::Genesis>(genesis_.body.v).group;
    // m still holds revoked devices, because their kept records need a member as signer; they
    // leave the list only here.
    for (const auto& [key, member] : m)
      if (!r.contains(key)) s.members.emplace(key, member);
    for (const auto& [key, rev] : r) {
      RemovedDevice d{{}, {}, rev.by, rev.at};
      if (const auto it = m.find(key); it != m.end()) {
        d.device_id = it->second.device_id;
        d.name = it->second.name;
      } else {
        // A revoked key that is not in m has no name to show, so only its id is derived.
        d.device_id = device_id_of_key_text(key);
      }
      s.removed.emplace(key, std::move(d));
    }
    for (const auto& e : list_) {
      const std::string& signer = e.record->by;
      if (const auto* p = std::get_if<Body::Propose>(&e.record->body.v)) {
        const auto target = m.find(p->target);
        if (m.contains(signer) && counts(r, signer, e.id) && target != m.end() && !r.contains(p->target))
          s.proposals.push_back({e.id, p->target, target->second.name, signer, p->at});
      } else if (std::holds_alternative<Body::Keys>(e.record->body.v)) {
        if (trusted_in(m, signer) && counts(r, signer, e.id)) s.keys.push_back(*e.record);
      }
    }
    // Proposals with equal times stay in list order.
    std::stable_sort(s.proposals.begin(), s.proposals.end(),
                     [](const RevokeProposal& a, const RevokeProposal& b) { return a.at < b.at; });
    return s;
  }

  std::vector<VerifiedRecord> list_;
  const Record& genesis_;
  std::unordered_map<std::string, std::size_t> by_id_;  // first record of each id
};

}  // namespace

GroupState group_fold_log(std::span<const Record> records) {
  const auto verified = group_fold_verified_records(records);
  const VerifiedRecord* genesis = nullptr;
  for (const auto& v : verified) {
    const auto* g = std::get_if<Body::Genesis>(&v.record->body.v);
    if (g == nullptr || v.record->by != g->dev.key) continue;
    // The smallest id wins among self-signed genesis records, so the choice does not depend on the
    // order of the log.
    if (genesis == nullptr || v.id < genesis->id) genesis = &v;
  }
  if (genesis == nullptr) return {};
  const Record& chosen = *genesis->record;
  return Fold(group_fold_same_group(verified, body_group(chosen.body)), chosen).run();
}

}  // namespace zu::sync
