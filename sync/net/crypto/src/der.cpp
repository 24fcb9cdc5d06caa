/*
 * Parses one DER element at a time: next() checks tag, length and bounds before it moves rest_,
 * and expect() puts a tag check in front of it.
 */
#include "der.hpp"

#include <algorithm>

namespace zu::net::der {

std::optional<Tlv> Reader::next() {
  if (rest_.size() < 2) return std::nullopt;
  const std::uint8_t tag = rest_[0];
  if ((tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags: none of ours
  std::size_t pos = 1;
  std::size_t len = rest_[pos++];
  if (len & 0x80) {
    const std::size_t count = len & 0x7F;
    if (count == 0 || count > 4 || rest_.size() - pos < count) return std::nullopt;
    if (rest_[pos] == 0) return std::nullopt;  // not minimal
    // Big-endian length bytes, four at most: 82 01 2C gives 300, while 81 7F is refused below
    // because 127 fits the short form.
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | rest_[pos++];
    if (len < 0x80) return std::nullopt;  // should have used the short form
  }
  if (rest_.size() - pos < len) return std::nullopt;
  Tlv tlv{tag, rest_.subspan(pos, len)};
  rest_ = rest_.subspan(pos + len);
  return tlv;
}

std::optional<std::span<const std::uint8_t>> Reader::expect(std::uint8_t tag) {
  // A wrong tag or an exhausted reader returns here with nothing consumed, so the caller can still
  // try another tag.
  if (peek_tag() != tag) return std::nullopt;
  auto tlv = next();
  if (!tlv) return std::nullopt;
  return tlv->content;
}

bool is_ed25519_oid(std::span<const std::uint8_t> oid_body) {
  return std::equal(oid_body.begin(), oid_body.end(), std::begin(kEd25519Oid), std::end(kEd25519Oid));
}

}  // namespace zu::net::der
