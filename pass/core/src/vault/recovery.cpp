/*
 * Turns a 19-byte recovery secret into text a person can write down, and reads it back. Writing
 * appends the first byte of the secret's SHA-256 as a check, spells the 20 bytes as 32 characters
 * of 5 bits each and joins groups of four with dashes. Reading first upper-cases the input, drops
 * separators and mends look-alike digits, then undoes those steps. A wrong length, character or
 * check byte yields nullopt.
 */
#include "zu/pass/vault/recovery.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "zu/crypto.hpp"

namespace zu::pass {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kKeyChars = 32;

int alphabet_value(UChar32 c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= '2' && c <= '7') return static_cast<int>(c - '2') + 26;
  return -1;
}

using WideBuffer = std::vector<UChar, SecretAllocator<UChar>>;

// Full Unicode upper case into wiping memory; invalid UTF-8 reads as U+FFFD,
// which the alphabet check then refuses.
WideBuffer upper_utf16(std::string_view text) {
  WideBuffer src(text.size() + 1);
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) fatal("utf-16");
  // Full upper case grows a text at most threefold.
  WideBuffer dst(static_cast<std::size_t>(len) * 3 + 8);
  status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the result does not hang on the system language:
  // under Turkish rules a small i would become a dotted capital that the alphabet lacks.
  int32_t n = u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    dst.assign(static_cast<std::size_t>(n) + 1, 0);
    n = u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len, "", &status);
  }
  if (U_FAILURE(status)) fatal("upper case");
  dst.resize(static_cast<std::size_t>(n));
  return dst;
}

}  // namespace

std::vector<std::string_view> recovery_key_groups(std::string_view text, std::size_t n) {
  if (n == 0) fatal("recovery_key_groups: empty piece");
  std::vector<std::string_view> out;
  out.reserve((text.size() + n - 1) / n);
  for (std::size_t at = 0; at < text.size(); at += n) out.push_back(text.substr(at, n));
  return out;
}

SecretString format_recovery_key(ByteSpan secret) {
  if (secret.size() != kRecoverySecretLen) fatal("recovery secret must be 19 bytes");
  SecretBytes key(secret.begin(), secret.end());
  auto digest = crypto::sha256(secret);
  key.push_back(digest[0]);
  secure_wipe(digest.data(), digest.size());

  SecretString chars;
  chars.reserve(kKeyChars);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : key) {
    acc = (acc << 8) | b;
    bits += 8;
    // Up to 4 bits wait from the byte before, so one byte can give two characters: 4 + 8 = 12 bits
    // give two and leave 2. Older bits still in acc are already written, and the mask hides them.
    while (bits >= 5) {
      bits -= 5;
      chars.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  acc = 0;

  SecretString out;
  out.reserve(kKeyChars + 7);
  for (std::string_view piece : recovery_key_groups(chars.view(), 4)) {
    if (!out.empty()) out.push_back('-');
    out.append(piece.data(), piece.size());
  }
  return out;
}

std::optional<SecretBytes> parse_recovery_key(std::string_view text) {
  const WideBuffer upper = upper_utf16(text);

  // Keep letters and numbers (with the usual misreadings mended), drop the rest.
  std::vector<int, SecretAllocator<int>> values;
  values.reserve(kKeyChars);
  std::size_t kept = 0;
  bool foreign = false;
  for (int32_t i = 0; i < static_cast<int32_t>(upper.size());) {
    UChar32 c;
    U16_NEXT(upper.data(), i, static_cast<int32_t>(upper.size()), c);
    // Dashes and spaces go here, while a letter or digit of another script stays and makes the key
    // refused.
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) continue;
    if (c == '0') c = 'O';
    if (c == '1') c = 'I';
    if (c == '8') c = 'B';
    ++kept;
    const int v = alphabet_value(c);
    if (v < 0) foreign = true;
    // Values past 32 are only counted, so the vector never outgrows its reservation and a long key
    // still fails the length check below.
    if (values.size() < kKeyChars) values.push_back(v);
  }
  if (kept != kKeyChars || foreign) return std::nullopt;

  SecretBytes bytes;
  bytes.reserve(kKeyChars * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (int v : values) {
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    // At most 7 + 5 = 12 bits wait here, so one byte per character suffices, and 32 characters end
    // on exactly 20 bytes.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  acc = 0;

  const std::uint8_t check = bytes.back();
  bytes.pop_back();
  auto digest = crypto::sha256(bytes);
  const bool ok = digest[0] == check;
  secure_wipe(digest.data(), digest.size());
  if (!ok) return std::nullopt;  // bytes wipe themselves on release
  return bytes;
}

}  // namespace zu::pass
