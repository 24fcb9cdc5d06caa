// The recovery key text: 19 random secret bytes and one check byte (the first
// byte of their SHA-256) in RFC 4648 base32 without padding, cut into eight
// groups of four joined by "-" (39 characters). The parser forgives case,
// separators and the misreadings 0/O, 1/I and 8/B, and refuses a text whose
// check byte does not match. Stateless; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "zu/pass/vault/crypto.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

inline constexpr std::size_t kRecoverySecretLen = 19;

// A secret of any other length than 19 bytes stops the program.
SecretString format_recovery_key(ByteSpan secret);

// The 19-byte secret, or nothing when the text is not a valid recovery key.
std::optional<SecretBytes> parse_recovery_key(std::string_view text);

// Consecutive pieces of n bytes (the last holds the rest), as views into text.
// n must be greater than 0; cuts must fall on character boundaries.
std::vector<std::string_view> recovery_key_groups(std::string_view text, std::size_t n);

}  // namespace zu::pass
