#include "zu/pass/csv/imported_items.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "zu/error.hpp"
#include "zu/json.hpp"

namespace zu::pass {
namespace {

// Large enough that a block holds hundreds of typical items, small enough
// that the unused end of the last one does not matter.
constexpr std::size_t kBlockBytes = 256 * 1024;

// --- Packing. Numbers are LEB128 (signed ones zigzag-coded first), texts a
// length and their bytes. The top level and the lists are packed member by
// member; the bodies and kept unknown members, rare in imports, as the compact
// JSON their own writers give, read back by their own readers. Packing runs
// twice per item, first into a counter, so that the item is written straight
// into a block with room for it.

struct PackedSize {
  std::size_t bytes = 0;
  void push_back(char) { ++bytes; }
  void append(std::string_view s) { bytes += s.size(); }
};

template <class Out>
void put_varint(Out& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

template <class Out>
void put_int(Out& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  put_varint(out, (u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0));
}

template <class Out>
void put_text(Out& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

template <class Out>
void put_optional_text(Out& out, const std::optional<std::string>& s) {
  out.push_back(s ? '\1' : '\0');
  if (s) put_text(out, *s);
}

// An absent body is one 0 byte; a present one its JSON text (never empty).
template <class Out, class Body>
void put_body(Out& out, const Boxed<Body>& body, void (*write)(const Body&, SecretString&)) {
  if (!body) {
    put_varint(out, 0);
    return;
  }
  SecretString text;
  write(*body, text);
  put_text(out, text.view());
}

template <class Out>
void put_extra(Out& out, const Extra& extra) {
  if (extra.empty()) {
    put_varint(out, 0);
    return;
  }
  json::SecretValue value = json::SecretValue::object();
  *value.get_ptr<Extra*>() = extra;
  SecretString text;
  json::write_to(text, value);
  put_text(out, text.view());
}

template <class Out>
void pack(const VaultItem& item, Out& out) {
  put_text(out, item.id);
  out.push_back(static_cast<char>(item.type));
  put_text(out, item.name.view());
  put_optional_text(out, item.folder_id);
  out.push_back(item.favorite ? '\1' : '\0');
  put_text(out, item.notes.view());
  put_optional_text(out, item.icon);
  put_body(out, item.login, serialize_login_data);
  put_body(out, item.card, serialize_card_data);
  put_body(out, item.identity, serialize_identity_data);
  put_body(out, item.wifi, serialize_wifi_data);
  put_varint(out, item.fields.size());
  for (const CustomField& f : item.fields) {
    put_text(out, f.name.view());
    put_text(out, f.value.view());
    out.push_back(static_cast<char>(f.kind));
  }
  put_varint(out, item.password_history.size());
  for (const HistoryEntry& h : item.password_history) {
    put_text(out, h.password.view());
    put_int(out, h.changed);
  }
  put_int(out, item.created);
  put_int(out, item.modified);
  put_int(out, item.password_changed);
  put_extra(out, item.extra);
}

// --- Unpacking what pack wrote; anything else is a broken invariant.

class Unpacker {
 public:
  explicit Unpacker(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const auto b = static_cast<unsigned char>(byte());
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    fatal("packed import item damaged");
  }
  std::int64_t integer() {
    const std::uint64_t u = varint();
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  char byte() {
    if (pos_ >= bytes_.size()) fatal("packed import item damaged");
    return bytes_[pos_++];
  }
  std::string_view text() {
    const std::uint64_t n = varint();
    if (n > bytes_.size() - pos_) fatal("packed import item damaged");
    const std::string_view s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::optional<std::string> optional_text() {
    if (byte() == '\0') return std::nullopt;
    return std::string(text());
  }
  // A present body or extra: its JSON text read back as a value.
  std::optional<json::SecretValue> json_value() {
    const std::string_view s = text();
    if (s.empty()) return std::nullopt;
    auto value = json::parse<json::SecretValue>(s, kItemReadOptions);
    if (!value) fatal("packed import item damaged");
    return std::move(*value);
  }
  template <class Body>
  std::optional<Body> body(Result<Body> (*read)(const json::SecretValue&)) {
    std::optional<json::SecretValue> value = json_value();
    if (!value) return std::nullopt;
    Result<Body> b = read(*value);
    if (!b) fatal("packed import item damaged");
    return std::move(*b);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

VaultItem unpack(std::string_view bytes) {
  Unpacker in(bytes);
  VaultItem item;
  item.id = std::string(in.text());
  item.type = static_cast<ItemType>(in.byte());
  item.name = SecretString(in.text());
  item.folder_id = in.optional_text();
  item.favorite = in.byte() != '\0';
  item.notes = SecretString(in.text());
  item.icon = in.optional_text();
  item.login = in.body(deserialize_login_data);
  item.card = in.body(deserialize_card_data);
  item.identity = in.body(deserialize_identity_data);
  item.wifi = in.body(deserialize_wifi_data);
  // Each entry takes at least one byte, so no count can ask for more than that.
  const std::uint64_t fields = in.varint();
  item.fields.reserve(std::min<std::uint64_t>(fields, bytes.size()));
  for (std::uint64_t i = 0; i < fields; ++i) {
    CustomField f;
    f.name = SecretString(in.text());
    f.value = SecretString(in.text());
    f.kind = static_cast<FieldKind>(in.byte());
    item.fields.push_back(std::move(f));
  }
  const std::uint64_t history = in.varint();
  item.password_history.reserve(std::min<std::uint64_t>(history, bytes.size()));
  for (std::uint64_t i = 0; i < history; ++i) {
    HistoryEntry h;
    h.password = SecretString(in.text());
    h.changed = in.integer();
    item.password_history.push_back(std::move(h));
  }
  item.created = in.integer();
  item.modified = in.integer();
  item.password_changed = in.integer();
  if (std::optional<json::SecretValue> extra = in.json_value()) item.extra = std::move(*extra->get_ptr<Extra*>());
  return item;
}

}  // namespace

void ImportedItems::push_back(const VaultItem& item) {
  PackedSize size;
  pack(item, size);
  const std::size_t n = size.bytes;
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < n) {
    SecretString& block = blocks_.emplace_back();
    block.reserve(std::max(kBlockBytes, n));
  }
  SecretString& block = blocks_.back();
  if (blocks_.size() > std::numeric_limits<std::uint32_t>::max() ||
      block.size() > std::numeric_limits<std::uint32_t>::max()) {
    fatal("import too large to pack");
  }
  slots_.push_back(Slot{static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size())});
  // The block has room, so it does not move.
  pack(item, block);
}

VaultItem ImportedItems::operator[](std::size_t i) const {
  if (i >= slots_.size()) fatal("import item index out of range");
  const Slot s = slots_[i];
  return unpack(std::string_view(blocks_[s.block]).substr(s.offset));
}

std::vector<VaultItem> ImportedItems::to_vector() const {
  std::vector<VaultItem> out;
  out.reserve(size());
  for (VaultItem item : *this) out.push_back(std::move(item));
  return out;
}

}  // namespace zu::pass
