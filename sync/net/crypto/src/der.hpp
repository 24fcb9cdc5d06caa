// A small reader of DER (definite lengths only) for the few fixed structures
// this library reads itself: PKCS#8 private keys and a certificate's subject
// public key. Reads views into the caller's bytes; never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zu::net::der {

struct Tlv {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
};

// Reads elements one after another from a byte range.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  // The next element's tag, without consuming it.
  std::optional<std::uint8_t> peek_tag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_[0];
  }
  // The next element, or nullopt (and the reader stays put) when it is not a
  // well-formed single-byte-tag, minimal-length DER element.
  std::optional<Tlv> next();
  // The next element when it has this tag.
  std::optional<std::span<const std::uint8_t>> expect(std::uint8_t tag);

 private:
  std::span<const std::uint8_t> rest_;
};

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;

// 1.3.101.112, the encoded body of the Ed25519 object identifier.
inline constexpr std::uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};

bool is_ed25519_oid(std::span<const std::uint8_t> oid_body);

}  // namespace zu::net::der
