#include "zu/pass/vault/file.hpp"

#include <set>

#include "zu/json_token_read.hpp"
#include "zu/json_tokenizer.hpp"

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

  bool item(const Token& first, SealedItem& it) {
    if (first.type == Type::BeginArray) {
      std::size_t count = 0;
      const bool ok = elements([&](std::size_t pos, const Token& t) {
        count = pos + 1;
        switch (pos) {
          case 0: return text(t, it.id);
          case 1: return i64(t, it.rev);
          case 2: return text(t, it.nonce);
          case 3: return text(t, it.ct);
          default: return false;
        }
      });
      return ok && count == 4;
    }
    if (first.type != Type::BeginObject) return false;
    std::uint32_t seen = 0;
    const bool ok = members([&](std::string_view key, const Token& t) {
      if (key == "id") return first_time(seen, 0) && text(t, it.id);
      if (key == "rev") return first_time(seen, 1) && i64(t, it.rev);
      if (key == "nonce") return first_time(seen, 2) && text(t, it.nonce);
      if (key == "ct") return first_time(seen, 3) && text(t, it.ct);
      return skip(t);
    });
    return ok && seen == 0b1111;
  }

  bool items(const Token& first, std::vector<SealedItem>& out) {
    if (first.type != Type::BeginArray) return false;
    return elements([&](std::size_t, const Token& t) {
      out.emplace_back();
      return item(t, out.back());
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
};

// ---------------------------------------------------------------------------
// Writer.

// No byte the writer would escape or check as UTF-8: the base64 texts that make
// up nearly all of a file. Written without branches so the loop vectorises.
bool plain_text(std::string_view s) {
  unsigned bad = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) | static_cast<unsigned>(c == '"') |
           static_cast<unsigned>(c == '\\');
  }
  return bad == 0;
}

void put_text(std::string& out, std::string_view s) {
  if (plain_text(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  json::write_string_to(out, s);
}

void put_sealed(std::string& out, const Sealed& s) {
  out += "{\"nonce\":";
  put_text(out, s.nonce);
  out += ",\"ct\":";
  put_text(out, s.ct);
  out.push_back('}');
}

}  // namespace

VaultResult<VaultFile> parse_vault_file(std::string_view bytes) {
  if (bytes.size() > kMaxVaultFileBytes) return vault_fail(VaultError::unsupported("file too large"));
  VaultFile file;
  if (!EnvelopeReader(bytes).read(file)) return vault_fail(VaultError::unsupported("not a Zu Pass vault"));
  if (file.format != kVaultFormat) return vault_fail(VaultError::unsupported("format " + file.format));
  if (file.version >= 3) return vault_fail(VaultError::unsupported("newer version " + std::to_string(file.version)));
  if (file.version < 1) return vault_fail(VaultError::unsupported("version " + std::to_string(file.version)));
  ZU_VAULT_TRY(check_kdf_params(file.kdf));
  return file;
}

namespace {

// The length of json::write_string_to's literal for s.
std::size_t literal_size(std::string_view s) {
  if (plain_text(s)) return s.size() + 2;
  std::size_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

std::size_t decimal_size(std::int64_t v) {
  std::size_t n = v < 0 ? 2 : 1;
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// {"id":…,"rev":…,"nonce":…,"ct":…}
constexpr std::size_t kItemFrame = 29;

std::size_t item_size(const SealedItem& it) {
  return kItemFrame + literal_size(it.id) + decimal_size(it.rev) + literal_size(it.nonce) + literal_size(it.ct);
}

void put_item(std::string& out, const SealedItem& it) {
  out += "{\"id\":";
  put_text(out, it.id);
  out += ",\"rev\":";
  out += std::to_string(it.rev);
  out += ",\"nonce\":";
  put_text(out, it.nonce);
  out += ",\"ct\":";
  put_text(out, it.ct);
  out.push_back('}');
}

// Everything before the items' first element.
void put_head(std::string& out, const VaultFile& f) {
  out += "{\"format\":";
  put_text(out, f.format);
  out += ",\"version\":" + std::to_string(f.version);
  out += ",\"vaultId\":";
  put_text(out, f.vault_id);
  out += ",\"kdf\":{\"alg\":";
  put_text(out, f.kdf.alg);
  out += ",\"v\":" + std::to_string(f.kdf.v);
  out += ",\"m\":" + std::to_string(f.kdf.m);
  out += ",\"t\":" + std::to_string(f.kdf.t);
  out += ",\"p\":" + std::to_string(f.kdf.p);
  out += ",\"salt\":";
  put_text(out, f.kdf.salt);
  out += "},\"slots\":{\"password\":";
  put_sealed(out, f.slots.password);
  if (f.slots.recovery) {
    const RecoverySlot& r = *f.slots.recovery;
    out += ",\"recovery\":{\"kdf\":";
    put_text(out, r.kdf);
    out += ",\"salt\":";
    put_text(out, r.salt);
    out += ",\"nonce\":";
    put_text(out, r.nonce);
    out += ",\"ct\":";
    put_text(out, r.ct);
    out.push_back('}');
  }
  out += "},\"index\":";
  put_sealed(out, f.index);
  out += ",\"items\":[";
}

// Everything after the items' last element.
void put_tail(std::string& out, const VaultFile& f) {
  out.push_back(']');
  for (const auto& [key, value] : f.extra) {
    out.push_back(',');
    put_text(out, key);
    out.push_back(':');
    json::write_to(out, value);
  }
  out.push_back('}');
}

// The whole text; `each(f)` calls f for every sealed item in order.
template <class Each>
std::string write_vault_file(const VaultFile& header, Each&& each) {
  std::string head;
  put_head(head, header);
  std::string tail;
  put_tail(tail, header);
  std::size_t size = head.size() + tail.size();
  std::size_t count = 0;
  each([&](const SealedItem& it) {
    size += item_size(it);
    ++count;
  });
  if (count > 1) size += count - 1;  // the commas
  std::string out;
  out.reserve(size);
  out += head;
  bool first = true;
  each([&](const SealedItem& it) {
    if (!first) out.push_back(',');
    first = false;
    put_item(out, it);
  });
  out += tail;
  return out;
}

}  // namespace

std::string serialize_vault_file(const VaultFile& f) {
  return write_vault_file(f, [&f](auto&& visit) {
    for (const SealedItem& it : f.items) visit(it);
  });
}

std::string serialize_vault_file(const VaultFile& header, const SealedItemMap& items) {
  return write_vault_file(header, [&items](auto&& visit) {
    for (const auto& [id, it] : items) visit(it);
  });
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
