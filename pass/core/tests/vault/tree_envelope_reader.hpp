// The envelope reader as it was before the streaming one: the whole text read
// into a value tree (repeated keys last-wins, the repeats listed), then the
// records taken out of it. Kept beside the tests as the reference that the
// streaming reader must agree with, file for file and message for message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/json.hpp"
#include "zu/pass/vault/file.hpp"

namespace zu::pass::tree_reader {

using json::Value;

// Names the places in the envelope that matter when judging a repeated key. Items is the array
// itself and Item one of its elements; Other is a place with no known keys.
enum class Where { Other, Envelope, Kdf, Slots, Sealed, Recovery, Items, Item };

// Decides both which repeated keys refuse the file and, through is_envelope_key, which top-level
// members go to extra. A new envelope field must be listed here, or it would be read and also
// moved into extra.
inline bool is_known_key(Where w, std::string_view k) {
  switch (w) {
    case Where::Envelope:
      return k == "format" || k == "version" || k == "vaultId" || k == "kdf" || k == "slots" || k == "index" ||
             k == "items";
    case Where::Kdf: return k == "alg" || k == "v" || k == "m" || k == "t" || k == "p" || k == "salt";
    case Where::Slots: return k == "password" || k == "recovery";
    case Where::Sealed: return k == "nonce" || k == "ct";
    case Where::Recovery: return k == "kdf" || k == "salt" || k == "nonce" || k == "ct";
    case Where::Item: return k == "id" || k == "rev" || k == "nonce" || k == "ct";
    default: return false;
  }
}

// Where a member's value sits, given its object's place and key.
inline Where member_place(Where obj, std::string_view key) {
  // Only the envelope and the slots lead on to places with known keys. The rest ends in Other,
  // which also leads only to Other, so a "kdf" within the recovery slot opens no Kdf place.
  if (obj == Where::Envelope) {
    if (key == "kdf") return Where::Kdf;
    if (key == "slots") return Where::Slots;
    if (key == "index") return Where::Sealed;
    if (key == "items") return Where::Items;
  } else if (obj == Where::Slots) {
    if (key == "password") return Where::Sealed;
    if (key == "recovery") return Where::Recovery;
  }
  return Where::Other;
}

// Where an array element sits, given the array's place and the element's position.
inline Where element_place(Where arr, std::size_t pos) {
  if (arr == Where::Items) return Where::Item;
  // The slots may be written as an array, with the password slot first and the recovery slot
  // second, so position takes the part of the key.
  if (arr == Where::Slots) return pos == 0 ? Where::Sealed : pos == 1 ? Where::Recovery : Where::Other;
  return Where::Other;
}

// Where the object at `path` sits.
inline Where place_of(const json::Path& path) {
  // Walks down from the root: the path "items", 3 goes from Envelope to Items to Item, so a second
  // "rev" in that object counts as a known repeat.
  Where w = Where::Envelope;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      w = member_place(w, *key);
    } else {
      w = element_place(w, std::get<std::size_t>(step));
    }
  }
  return w;
}

// A repeated unknown key is tolerated and its last value stands, while one repeated known key is
// enough to refuse the whole file.
inline bool repeats_known_key(const std::vector<json::Repeat>& repeats) {
  for (const auto& r : repeats) {
    if (is_known_key(place_of(r.path), r.key)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Record readers over the parsed value. Each returns false on any refusal; the
// caller turns that into "not a Zu Pass vault".

// Takes the text out of the parsed value, which is dropped afterwards.
inline bool read_text(Value& v, std::string& out) {
  if (!v.is_string()) return false;
  // Moving avoids copying long ciphertexts but leaves the source string unspecified, so a value
  // can be read only once.
  out = std::move(v.get_ref<std::string&>());
  return true;
}

// Numbers written as floats are refused even when whole, such as 1.0. The range is checked on 64
// bits before narrowing, so 2147483648 is refused and does not turn negative.
inline bool read_i32(Value& v, std::int32_t& out) {
  if (!v.is_number_integer()) return false;
  auto i = json::get_i64(v);
  if (!i || *i < INT32_MIN || *i > INT32_MAX) return false;
  out = static_cast<std::int32_t>(*i);
  return true;
}

inline bool read_u32(Value& v, std::uint32_t& out) {
  if (!v.is_number_integer()) return false;
  auto u = json::get_uint_max(v, UINT32_MAX);
  if (!u) return false;
  out = static_cast<std::uint32_t>(*u);
  return true;
}

inline bool read_i64(Value& v, std::int64_t& out) {
  if (!v.is_number_integer()) return false;
  auto i = json::get_i64(v);
  if (!i) return false;
  out = *i;
  return true;
}

// Gives nullptr only for an absent key. A member that is null still yields a pointer, which lets
// the readers treat absence and null differently. The pointer refers into obj and lasts as long as
// that element does.
inline Value* member(Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline bool read_kdf(Value& v, KdfParams& k) {
  // The array form is positional and has no defaults: all six values must be there, in this order.
  if (v.is_array()) {
    return v.size() == 6 && read_text(v[0], k.alg) && read_i32(v[1], k.v) && read_u32(v[2], k.m) &&
           read_u32(v[3], k.t) && read_u32(v[4], k.p) && read_text(v[5], k.salt);
  }
  if (!v.is_object()) return false;
  k = KdfParams{};
  Value* f;
  // An optional member uses "found and unreadable", a required one "missing or unreadable". The
  // short circuit keeps a null f from being followed, and an optional member of the wrong type
  // still refuses the record.
  if ((f = member(v, "alg")) && !read_text(*f, k.alg)) return false;
  if ((f = member(v, "v")) && !read_i32(*f, k.v)) return false;
  if (!(f = member(v, "m")) || !read_u32(*f, k.m)) return false;
  if (!(f = member(v, "t")) || !read_u32(*f, k.t)) return false;
  if (!(f = member(v, "p")) || !read_u32(*f, k.p)) return false;
  if (!(f = member(v, "salt")) || !read_text(*f, k.salt)) return false;
  return true;
}

// Takes both texts as they stand, without decoding them. Unknown members of the object form are
// ignored and not kept.
inline bool read_sealed(Value& v, Sealed& s) {
  if (v.is_array()) return v.size() == 2 && read_text(v[0], s.nonce) && read_text(v[1], s.ct);
  if (!v.is_object()) return false;
  Value* f;
  if (!(f = member(v, "nonce")) || !read_text(*f, s.nonce)) return false;
  if (!(f = member(v, "ct")) || !read_text(*f, s.ct)) return false;
  return true;
}

inline bool read_recovery(Value& v, RecoverySlot& r) {
  if (v.is_array()) {
    return v.size() == 4 && read_text(v[0], r.kdf) && read_text(v[1], r.salt) && read_text(v[2], r.nonce) &&
           read_text(v[3], r.ct);
  }
  if (!v.is_object()) return false;
  r = RecoverySlot{};
  Value* f;
  // Here kdf is a plain text, not a KdfParams record, and it is the only member that may be
  // absent; the default of RecoverySlot then stands.
  if ((f = member(v, "kdf")) && !read_text(*f, r.kdf)) return false;
  if (!(f = member(v, "salt")) || !read_text(*f, r.salt)) return false;
  if (!(f = member(v, "nonce")) || !read_text(*f, r.nonce)) return false;
  if (!(f = member(v, "ct")) || !read_text(*f, r.ct)) return false;
  return true;
}

inline bool read_optional_recovery(Value& v, std::optional<RecoverySlot>& out) {
  // An explicit null means no recovery slot, the same outcome as leaving the member out.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  RecoverySlot r;
  if (!read_recovery(v, r)) return false;
  out = std::move(r);
  return true;
}

inline bool read_slots(Value& v, Slots& s) {
  if (v.is_array()) {
    // An array of one holds just the password slot, and the recovery slot is then cleared so that
    // nothing from an earlier read remains.
    if (v.size() != 1 && v.size() != 2) return false;
    if (!read_sealed(v[0], s.password)) return false;
    s.recovery.reset();
    return v.size() == 1 || read_optional_recovery(v[1], s.recovery);
  }
  if (!v.is_object()) return false;
  Value* f;
  if (!(f = member(v, "password")) || !read_sealed(*f, s.password)) return false;
  s.recovery.reset();
  if ((f = member(v, "recovery")) && !read_optional_recovery(*f, s.recovery)) return false;
  return true;
}

// All four members are required in both forms. rev may be any signed 64-bit value, as only its
// type and range are checked here.
inline bool read_item(Value& v, SealedItem& it) {
  if (v.is_array()) {
    return v.size() == 4 && read_text(v[0], it.id) && read_i64(v[1], it.rev) && read_text(v[2], it.nonce) &&
           read_text(v[3], it.ct);
  }
  if (!v.is_object()) return false;
  Value* f;
  if (!(f = member(v, "id")) || !read_text(*f, it.id)) return false;
  if (!(f = member(v, "rev")) || !read_i64(*f, it.rev)) return false;
  if (!(f = member(v, "nonce")) || !read_text(*f, it.nonce)) return false;
  if (!(f = member(v, "ct")) || !read_text(*f, it.ct)) return false;
  return true;
}

inline bool is_envelope_key(std::string_view k) { return is_known_key(Where::Envelope, k); }

// Fills f as it goes, so after a refusal it may be partly filled and must be dropped. An absent
// format or version leaves the defaults of VaultFile, which parse_vault_file then checks like
// values that were read.
inline bool read_envelope(Value& v, VaultFile& f) {
  if (!v.is_object()) return false;
  Value* m;
  if ((m = member(v, "format")) && !read_text(*m, f.format)) return false;
  if ((m = member(v, "version")) && !read_i32(*m, f.version)) return false;
  if (!(m = member(v, "vaultId")) || !read_text(*m, f.vault_id)) return false;
  if (!(m = member(v, "kdf")) || !read_kdf(*m, f.kdf)) return false;
  if (!(m = member(v, "slots")) || !read_slots(*m, f.slots)) return false;
  if (!(m = member(v, "index")) || !read_sealed(*m, f.index)) return false;
  // The list may be absent, but null is refused because it is not an array.
  if ((m = member(v, "items"))) {
    if (!m->is_array()) return false;
    f.items.resize(m->size());
    for (std::size_t i = 0; i < m->size(); ++i) {
      if (!read_item((*m)[i], f.items[i])) return false;
    }
  }
  // Keeps unknown members of the top level only. Values are moved out, so v is no longer usable as
  // a document afterwards.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!is_envelope_key(it.key())) f.extra.emplace(it.key(), std::move(it.value()));
  }
  return true;
}

inline std::optional<Value> read_json(std::string_view bytes) {
  std::vector<json::Repeat> repeats;
  // Last-wins lets the parse finish despite repeats, and the list collects them for the check that
  // follows. opts points at repeats, which must therefore outlive the parse.
  const json::ReadOptions opts{.duplicates = json::Duplicates::LastWins, .repeats = &repeats};
  auto value = json::parse_detailed<Value>(bytes, opts);
  if (!value || repeats_known_key(repeats)) return std::nullopt;
  return std::move(*value);
}

inline VaultResult<VaultFile> parse_vault_file(std::string_view bytes) {
  // The order of the checks decides which message comes out: size before any parsing, then shape,
  // format, version and key derivation parameters. A file with a foreign format and version 3
  // therefore reports the format.
  if (bytes.size() > kMaxVaultFileBytes) return vault_fail(VaultError::unsupported("file too large"));
  auto value = read_json(bytes);
  VaultFile file;
  if (!value || !read_envelope(*value, file)) return vault_fail(VaultError::unsupported("not a Zu Pass vault"));
  if (file.format != kVaultFormat) return vault_fail(VaultError::unsupported("format " + file.format));
  // Versions 1 and 2 pass. 3 and above are reported as newer, while 0 and negative numbers get the
  // plain version message.
  if (file.version >= 3) return vault_fail(VaultError::unsupported("newer version " + std::to_string(file.version)));
  if (file.version < 1) return vault_fail(VaultError::unsupported("version " + std::to_string(file.version)));
  ZU_VAULT_TRY(check_kdf_params(file.kdf));
  return file;
}

}  // namespace zu::pass::tree_reader
