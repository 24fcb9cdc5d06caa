#include "zu/pass/vault/file.hpp"

#include <charconv>
#include <set>

#include "zu/json_token_read.hpp"
#include "zu/json_tokenizer.hpp"
#include "zu/json_plain.hpp"
#include "vault/file_text.hpp"
#include "vault/lazy_values.hpp"

#include "zu/encoding.hpp"
#include "zu/json.hpp"

namespace zu::pass {

namespace {

using json::Token;
using json::Value;
using Type = json::Token::Type;

// ---------------------------------------------------------------------------
// The reader: one pass of the tokenizer over the whole text, straight into the
// records. Every refusal is the same "not a Zu Pass vault", and the text is
// read to its end before the format, version and KDF are looked at, so a
// syntax fault anywhere wins over them. Known members of the envelope and of
// its inner records may not repeat; unknown inner members are skipped, and
// an unknown top-level member given twice keeps its later value. Records may
// also come in their array form.

class EnvelopeReader {
 public:
  explicit EnvelopeReader(std::string_view text) noexcept : s_(text), tokens_(text) {}
  // An item that `known` holds as it is (id, rev and texts) keeps its id and
  // rev only, and as_known (one entry per item, in file order) points at
  // known's record of it.
  EnvelopeReader(std::string_view text, const SealedItemMap& known, std::vector<const SealedItem*>& as_known) noexcept
      : s_(text), tokens_(text), known_(&known), known_next_(known.begin()), as_known_(&as_known) {}

  bool read(VaultFile& f) {
    Token t;
    if (!next(t) || !envelope(t, f)) return false;
    return next(t) && t.type == Type::End;
  }

 private:
  bool next(Token& t) { return tokens_.next(t); }

  // Reads past the value that `first` begins; `end` gets the offset after it.
  bool skip(const Token& first, std::size_t& end) { return json::skip_value(tokens_, s_, first, end); }
  bool skip(const Token& first) {
    std::size_t end = 0;
    return skip(first, end);
  }

  // Calls on_member(key, first token of its value) for each member of the
  // object just opened; the key view lasts until the next member.
  template <class F>
  bool members(F&& on_member) {
    Token t;
    for (;;) {
      if (!next(t)) return false;
      if (t.type == Type::EndObject) return true;
      std::string_view key = t.text;
      if (t.escaped) {
        key_.clear();
        json::decode_string(t.text, key_);
        key = key_;
      }
      if (!next(t) || !on_member(key, t)) return false;
    }
  }

  // Calls on_element(position, first token) for each element of the array just opened.
  template <class F>
  bool elements(F&& on_element) {
    Token t;
    for (std::size_t pos = 0;; ++pos) {
      if (!next(t)) return false;
      if (t.type == Type::EndArray) return true;
      if (!on_element(pos, t)) return false;
    }
  }

  // A known member read once at most: `seen` has one bit per member.
  static bool first_time(std::uint32_t& seen, int bit) {
    const std::uint32_t b = 1u << bit;
    if (seen & b) return false;
    seen |= b;
    return true;
  }

  static bool text(const Token& t, std::string& out) { return json::string_token(t, out); }

  static bool is_integer(const Token& t) {
    return t.type == Type::Number && t.number.kind != json::Number::Kind::Double;
  }
  static bool i64(const Token& t, std::int64_t& out) { return json::int64_token(t, out); }
  static bool i32(const Token& t, std::int32_t& out) {
    std::int64_t i = 0;
    if (!i64(t, i) || i < INT32_MIN || i > INT32_MAX) return false;
    out = static_cast<std::int32_t>(i);
    return true;
  }
  static bool u32(const Token& t, std::uint32_t& out) {
    if (!is_integer(t) || t.number.kind != json::Number::Kind::Uint || t.number.u > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(t.number.u);
    return true;
  }

  bool kdf(const Token& first, KdfParams& k) {
    if (first.type == Type::BeginArray) {
      std::size_t count = 0;
      const bool ok = elements([&](std::size_t pos, const Token& t) {
        count = pos + 1;
        switch (pos) {
          case 0: return text(t, k.alg);
          case 1: return i32(t, k.v);
          case 2: return u32(t, k.m);
          case 3: return u32(t, k.t);
          case 4: return u32(t, k.p);
          case 5: return text(t, k.salt);
          default: return false;
        }
      });
      return ok && count == 6;
    }
    if (first.type != Type::BeginObject) return false;
    k = KdfParams{};
    std::uint32_t seen = 0;
    const bool ok = members([&](std::string_view key, const Token& t) {
      if (key == "alg") return first_time(seen, 0) && text(t, k.alg);
      if (key == "v") return first_time(seen, 1) && i32(t, k.v);
      if (key == "m") return first_time(seen, 2) && u32(t, k.m);
      if (key == "t") return first_time(seen, 3) && u32(t, k.t);
      if (key == "p") return first_time(seen, 4) && u32(t, k.p);
      if (key == "salt") return first_time(seen, 5) && text(t, k.salt);
      return skip(t);
    });
    return ok && (seen & 0b111100) == 0b111100;
  }

  bool sealed(const Token& first, Sealed& s) {
    if (first.type == Type::BeginArray) {
      std::size_t count = 0;
      const bool ok = elements([&](std::size_t pos, const Token& t) {
        count = pos + 1;
        return pos == 0 ? text(t, s.nonce) : pos == 1 ? text(t, s.ct) : false;
      });
      return ok && count == 2;
    }
    if (first.type != Type::BeginObject) return false;
    std::uint32_t seen = 0;
    const bool ok = members([&](std::string_view key, const Token& t) {
      if (key == "nonce") return first_time(seen, 0) && text(t, s.nonce);
      if (key == "ct") return first_time(seen, 1) && text(t, s.ct);
      return skip(t);
    });
    return ok && seen == 0b11;
  }

  bool recovery(const Token& first, RecoverySlot& r) {
    if (first.type == Type::BeginArray) {
      std::size_t count = 0;
      std::string* const parts[] = {&r.kdf, &r.salt, &r.nonce, &r.ct};
      const bool ok = elements([&](std::size_t pos, const Token& t) {
        count = pos + 1;
        return pos < 4 && text(t, *parts[pos]);
      });
      return ok && count == 4;
    }
    if (first.type != Type::BeginObject) return false;
    r = RecoverySlot{};
    std::uint32_t seen = 0;
    const bool ok = members([&](std::string_view key, const Token& t) {
      if (key == "kdf") return first_time(seen, 0) && text(t, r.kdf);
      if (key == "salt") return first_time(seen, 1) && text(t, r.salt);
      if (key == "nonce") return first_time(seen, 2) && text(t, r.nonce);
      if (key == "ct") return first_time(seen, 3) && text(t, r.ct);
      return skip(t);
    });
    return ok && (seen & 0b1110) == 0b1110;
  }

  bool optional_recovery(const Token& first, std::optional<RecoverySlot>& out) {
    if (first.type == Type::Null) {
      out.reset();
      return true;
    }
    RecoverySlot r;
    if (!recovery(first, r)) return false;
    out = std::move(r);
    return true;
  }

  bool slots(const Token& first, Slots& s) {
    s.recovery.reset();
    if (first.type == Type::BeginArray) {
      std::size_t count = 0;
      const bool ok = elements([&](std::size_t pos, const Token& t) {
        count = pos + 1;
        return pos == 0 ? sealed(t, s.password) : pos == 1 ? optional_recovery(t, s.recovery) : false;
      });
      return ok && (count == 1 || count == 2);
    }
    if (first.type != Type::BeginObject) return false;
    std::uint32_t seen = 0;
    const bool ok = members([&](std::string_view key, const Token& t) {
      if (key == "password") return first_time(seen, 0) && sealed(t, s.password);
      if (key == "recovery") return first_time(seen, 1) && optional_recovery(t, s.recovery);
      return skip(t);
    });
    return ok && (seen & 1) != 0;
  }

  // A string token's text as a view: into the file when it has no escapes,
  // else into `decoded`.
  static bool text_view(const Token& t, std::string_view& out, std::string& decoded) {
    if (t.type != Type::String) return false;
    if (!t.escaped) {
      out = t.text;
      return true;
    }
    decoded.clear();
    json::decode_string(t.text, decoded);
    out = decoded;
    return true;
  }

  // One item. With known_, an item that known_ holds as it is (id, rev and
  // texts) keeps its id and rev only, and *as_known points at known_'s record.
  bool item(const Token& first, SealedItem& it, const SealedItem** as_known) {
    std::string_view nonce;
    std::string_view ct;
    bool ok = false;
    if (first.type == Type::BeginArray) {
      std::size_t count = 0;
      ok = elements([&](std::size_t pos, const Token& t) {
        count = pos + 1;
        switch (pos) {
          case 0: return text(t, it.id);
          case 1: return i64(t, it.rev);
          case 2: return text_view(t, nonce, nonce_);
          case 3: return text_view(t, ct, ct_);
          default: return false;
        }
      });
      ok = ok && count == 4;
    } else if (first.type == Type::BeginObject) {
      std::uint32_t seen = 0;
      ok = members([&](std::string_view key, const Token& t) {
        if (key == "id") return first_time(seen, 0) && text(t, it.id);
        if (key == "rev") return first_time(seen, 1) && i64(t, it.rev);
        if (key == "nonce") return first_time(seen, 2) && text_view(t, nonce, nonce_);
        if (key == "ct") return first_time(seen, 3) && text_view(t, ct, ct_);
        return skip(t);
      });
      ok = ok && seen == 0b1111;
    }
    if (!ok) return false;
    if (known_) {
      // Files list their items in id order, so the record after the one last
      // found is most often the one.
      auto same = known_next_ != known_->end() && known_next_->first == it.id ? known_next_ : known_->find(it.id);
      if (same != known_->end()) known_next_ = std::next(same);
      if (same != known_->end() && same->second.rev == it.rev && same->second.nonce == nonce &&
          same->second.ct == ct) {
        *as_known = &same->second;
        return true;
      }
    }
    it.nonce.assign(nonce);
    it.ct.assign(ct);
    return true;
  }

  bool items(const Token& first, std::vector<SealedItem>& out) {
    if (first.type != Type::BeginArray) return false;
    return elements([&](std::size_t, const Token& t) {
      out.emplace_back();
      if (!known_) return item(t, out.back(), nullptr);
      as_known_->push_back(nullptr);
      return item(t, out.back(), &as_known_->back());
    });
  }

  // An unknown top-level member, kept as a value: its text is read again by
  // the value reader (such members are rare and small).
  bool extra(std::string_view key, const Token& first, VaultFile& f) {
    std::size_t end = 0;
    if (!skip(first, end)) return false;
    const json::ReadOptions opts{.duplicates = json::Duplicates::LastWins};
    auto value = json::parse_detailed<Value>(s_.substr(first.offset, end - first.offset), opts);
    if (!value) return false;
    f.extra.insert_or_assign(std::string(key), std::move(*value));
    return true;
  }

  bool envelope(const Token& first, VaultFile& f) {
    if (first.type != Type::BeginObject) return false;
    std::uint32_t seen = 0;
    const bool ok = members([&](std::string_view key, const Token& t) {
      if (key == "format") return first_time(seen, 0) && text(t, f.format);
      if (key == "version") return first_time(seen, 1) && i32(t, f.version);
      if (key == "vaultId") return first_time(seen, 2) && text(t, f.vault_id);
      if (key == "kdf") return first_time(seen, 3) && kdf(t, f.kdf);
      if (key == "slots") return first_time(seen, 4) && slots(t, f.slots);
      if (key == "index") return first_time(seen, 5) && sealed(t, f.index);
      if (key == "items") return first_time(seen, 6) && items(t, f.items);
      return extra(key, t, f);
    });
    return ok && (seen & 0b111100) == 0b111100;
  }

  std::string_view s_;
  json::Tokenizer tokens_;
  std::string key_;  // an escaped key, decoded
  const SealedItemMap* known_ = nullptr;
  SealedItemMap::const_iterator known_next_;
  std::vector<const SealedItem*>* as_known_ = nullptr;
  std::string nonce_, ct_;  // an item's escaped texts, decoded
};

}  // namespace

namespace {

VaultResult<VaultFile> checked_file(VaultFile file) {
  if (file.format != kVaultFormat) return vault_fail(VaultError::unsupported("format " + file.format));
  if (file.version >= 3) return vault_fail(VaultError::unsupported("newer version " + std::to_string(file.version)));
  if (file.version < 1) return vault_fail(VaultError::unsupported("version " + std::to_string(file.version)));
  ZU_VAULT_TRY(check_kdf_params(file.kdf));
  return file;
}

}  // namespace

VaultResult<VaultFile> parse_vault_file(std::string_view bytes) {
  if (bytes.size() > kMaxVaultFileBytes) return vault_fail(VaultError::unsupported("file too large"));
  VaultFile file;
  if (!EnvelopeReader(bytes).read(file)) return vault_fail(VaultError::unsupported("not a Zu Pass vault"));
  return checked_file(std::move(file));
}

VaultResult<VaultFile> lazy::parse_file_known(std::string_view bytes, const SealedItemMap& known,
                                              std::vector<const SealedItem*>& as_known) {
  as_known.clear();
  if (bytes.size() > kMaxVaultFileBytes) return vault_fail(VaultError::unsupported("file too large"));
  VaultFile file;
  // A copy of the open vault mostly holds as many items.
  file.items.reserve(known.size());
  as_known.reserve(known.size());
  if (!EnvelopeReader(bytes, known, as_known).read(file)) {
    return vault_fail(VaultError::unsupported("not a Zu Pass vault"));
  }
  return checked_file(std::move(file));
}

namespace {

// ---------------------------------------------------------------------------
// The writer: the size of the whole text is counted first from the records'
// sizes, so it is written into one buffer that grows only for a text with a
// byte to escape. Each text is read once, as it is copied.

// Counts what the writer appends, taking every text as plain: a text that is
// not makes the buffer grow once, which costs less than reading every text
// twice.
struct PlainCount {
  std::size_t n = 0;
  void push_back(char) noexcept { ++n; }
  void append(const char*, std::size_t k) noexcept { n += k; }
};

// An item's text, copied whole and then checked where it landed (still in
// the cache): a text with a byte to escape, which no base64 text has, is
// written again through the escaping writer.
void put_text(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.push_back('"');
  out.append(s);
  if (!json::is_plain(std::string_view(out).substr(at + 1))) {
    out.resize(at);
    json::write_string_to(out, s);
    return;
  }
  out.push_back('"');
}

void put_field(PlainCount& n, std::string_view s) { n.n += s.size() + 2; }
void put_field(std::string& out, std::string_view s) { put_text(out, s); }

template <class Out>
void put_integer(Out& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

template <class Out>
void put_raw(Out& out, std::string_view s) {
  out.append(s.data(), s.size());
}

template <class Out>
void put_sealed(Out& out, const Sealed& s) {
  put_raw(out, "{\"nonce\":");
  put_field(out, s.nonce);
  put_raw(out, ",\"ct\":");
  put_field(out, s.ct);
  out.push_back('}');
}

template <class Out>
void text_member(Out& out, std::string_view lead, std::string_view text) {
  put_raw(out, lead);
  put_field(out, text);
}

// Everything before the items' first element.
template <class Out>
void put_head(Out& out, const VaultFile& f, const Sealed& index) {
  text_member(out, "{\"format\":", f.format);
  put_raw(out, ",\"version\":");
  put_integer(out, f.version);
  text_member(out, ",\"vaultId\":", f.vault_id);
  text_member(out, ",\"kdf\":{\"alg\":", f.kdf.alg);
  const std::pair<std::string_view, std::int64_t> numbers[] = {
      {",\"v\":", f.kdf.v}, {",\"m\":", f.kdf.m}, {",\"t\":", f.kdf.t}, {",\"p\":", f.kdf.p}};
  for (const auto& [lead, v] : numbers) {
    put_raw(out, lead);
    put_integer(out, v);
  }
  text_member(out, ",\"salt\":", f.kdf.salt);
  put_raw(out, "},\"slots\":{\"password\":");
  put_sealed(out, f.slots.password);
  if (f.slots.recovery) {
    const RecoverySlot& r = *f.slots.recovery;
    const std::pair<std::string_view, std::string_view> texts[] = {
        {",\"recovery\":{\"kdf\":", r.kdf}, {",\"salt\":", r.salt}, {",\"nonce\":", r.nonce}, {",\"ct\":", r.ct}};
    for (const auto& [lead, text] : texts) text_member(out, lead, text);
    out.push_back('}');
  }
  put_raw(out, "},\"index\":");
  put_sealed(out, index);
  put_raw(out, ",\"items\":[");
}

// Everything after the items' last element.
template <class Out>
void put_tail(Out& out, const VaultFile& f) {
  out.push_back(']');
  for (const auto& [key, value] : f.extra) {
    out.push_back(',');
    put_field(out, key);
    out.push_back(':');
    json::write_to(out, value);
  }
  out.push_back('}');
}

std::size_t decimal_size(std::int64_t v) {
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

// {"id":…,"rev":…,"nonce":…,"ct":…}
constexpr std::string_view kItemOpen = "{\"id\":", kItemRev = ",\"rev\":", kItemNonce = ",\"nonce\":",
                           kItemCt = ",\"ct\":";
constexpr std::size_t kItemFrame = kItemOpen.size() + kItemRev.size() + kItemNonce.size() + kItemCt.size() + 1;

// The size of put_item's text when its texts need no escaping (the buffer
// grows for one that does): taken from the record alone, without reading
// the texts themselves.
std::size_t plain_item_size(const SealedItem& it) {
  return kItemFrame + it.id.size() + 2 + decimal_size(it.rev) + it.nonce.size() + 2 + it.ct.size() + 2;
}

void put_item(std::string& out, const SealedItem& it) {
  out.append(kItemOpen);
  put_text(out, it.id);
  out.append(kItemRev);
  put_integer(out, it.rev);
  out.append(kItemNonce);
  put_text(out, it.nonce);
  out.append(kItemCt);
  put_text(out, it.ct);
  out.push_back('}');
}

// The whole text of `header` with `index` and the sealed items get(e) for
// each e of `items`, in order. The items are walked once (a step through a
// large map costs more than writing what it finds) and each text is read
// once: the sizing pass notes the records and their sizes, the writing pass
// copies.
template <class Items, class Get>
std::string write_vault_file(const VaultFile& header, const Sealed& index, const Items& items, Get&& get) {
  PlainCount frame;
  put_head(frame, header, index);
  put_tail(frame, header);
  std::size_t size = frame.n;
  if (items.size() > 1) size += items.size() - 1;  // the commas
  std::vector<const SealedItem*> noted;
  noted.reserve(items.size());
  for (const auto& e : items) {
    const SealedItem& it = get(e);
    noted.push_back(&it);
    size += plain_item_size(it);
  }
  std::string out;
  out.reserve(size);
  put_head(out, header, index);
  for (std::size_t i = 0; i < noted.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_item(out, *noted[i]);
  }
  put_tail(out, header);
  return out;
}

const SealedItem& item_of(const SealedItemMap::value_type& e) { return e.second; }

}  // namespace

std::string detail::write_items_text(const SealedItemMap& items) {
  std::size_t size = items.size() > 1 ? items.size() - 1 : 0;  // the commas
  std::vector<const SealedItem*> noted;
  noted.reserve(items.size());
  for (const auto& e : items) {
    noted.push_back(&e.second);
    size += plain_item_size(e.second);
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < noted.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_item(out, *noted[i]);
  }
  return out;
}

std::string detail::write_vault_text(const VaultFile& header, const Sealed& index, std::string_view items_text) {
  PlainCount frame;
  put_head(frame, header, index);
  put_tail(frame, header);
  std::string out;
  out.reserve(frame.n + items_text.size());
  put_head(out, header, index);
  out.append(items_text);
  put_tail(out, header);
  return out;
}

std::string serialize_vault_file(const VaultFile& f) {
  return write_vault_file(f, f.index, f.items, [](const SealedItem& it) -> const SealedItem& { return it; });
}

std::string serialize_vault_file(const VaultFile& header, const SealedItemMap& items) {
  return write_vault_file(header, header.index, items, item_of);
}

std::string detail::write_vault_text(const VaultFile& header, const Sealed& index, const SealedItemMap& items) {
  return write_vault_file(header, index, items, item_of);
}

std::string kdf_text(const KdfParams& k) {
  return k.alg + "|" + std::to_string(k.v) + "|" + std::to_string(k.m) + "|" + std::to_string(k.t) + "|" +
         std::to_string(k.p) + "|" + k.salt;
}

std::string password_slot_aad(std::string_view vault_id, const KdfParams& kdf) {
  std::string s = "ZUPASS|v1|slot|password|";
  s += vault_id;
  s += '|';
  s += kdf_text(kdf);
  return s;
}

std::string recovery_slot_aad(std::string_view vault_id, std::string_view salt_text) {
  std::string s = "ZUPASS|v1|slot|recovery|";
  s += vault_id;
  s += '|';
  s += salt_text;
  return s;
}

std::string index_aad(std::string_view vault_id, const std::array<std::uint8_t, 32>& header_digest) {
  std::string s = "ZUPASS|v1|index|";
  s += vault_id;
  s += '|';
  s += hex_encode(header_digest);
  return s;
}

std::string item_aad(std::string_view vault_id, std::string_view item_id, std::int64_t rev) {
  std::string s = "ZUPASS|v1|item|";
  s += vault_id;
  s += '|';
  s += item_id;
  s += '|';
  s += std::to_string(rev);
  return s;
}

std::array<std::uint8_t, 32> vault_header_digest(const VaultFile& f) {
  static const RecoverySlot kNone{"", "", "", ""};
  const RecoverySlot& r = f.slots.recovery ? *f.slots.recovery : kNone;
  const std::string version = std::to_string(f.version);
  const std::string kdf = kdf_text(f.kdf);
  const std::string_view parts[] = {f.format, version, f.vault_id, kdf, f.slots.password.nonce,
                                    f.slots.password.ct, r.kdf, r.salt, r.nonce, r.ct};
  std::string joined;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  return sha256_digest(bytes_of(joined));
}

std::string sealed_item_hash(std::string_view nonce, std::string_view ct) {
  std::vector<std::uint8_t> joined;
  if (auto n = decode_vault_base64(nonce)) joined = std::move(*n);
  if (auto c = decode_vault_base64(ct)) joined.insert(joined.end(), c->begin(), c->end());
  return base64_encode(sha256_digest(joined));
}

}  // namespace zu::pass
