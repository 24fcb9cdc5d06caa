/*
 * Runs the password-based key agreement of device pairing, SPAKE2 over Ed25519, and derives what
 * follows from it. Each side calls start_pair_spake with the code, sends its message and gives the
 * peer's message to finish_pair_spake. A differing code is not noticed there: it just gives the
 * two sides different keys. The mismatch shows when the confirmation MACs are checked, so
 * verify_pair_confirm_mac has to succeed before the key is relied on. The payload key is derived
 * from the same shared key and context.
 */
#include "zu/net/pairing_crypto.hpp"

#include <sodium.h>

#include <algorithm>

#include "sodium_init.hpp"
#include "zu/blake3.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/net/sealed.hpp"
#include "zu/random.hpp"

namespace zu::net {

namespace {

// python-spake2's blinding points for Ed25519: HKDF-SHA256 (no salt, info
// "SPAKE2 arbitrary element") of the seeds "M" and "N" mapped to the curve and
// multiplied by the cofactor. Their derivation is pinned by a test against the
// package itself.
constexpr std::array<std::uint8_t, 32> kPointM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::array<std::uint8_t, 32> kPointN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// Codes run from 0 to 99,999,999, hence eight digits.
constexpr std::uint32_t kCodeSpace = 100'000'000;
// The largest multiple of kCodeSpace that fits when shifted to the top bits, minus 1.
constexpr std::uint32_t kCodeZone = (kCodeSpace << 5) - 1;
static_assert(kCodeZone == 0xBEBC1FFF);

template <std::size_t N>
struct Wiped {
  std::array<std::uint8_t, N> bytes{};
  ~Wiped() { secure_wipe(bytes.data(), N); }
};

// The two tables mirror each other: what one side adds as its own blinding, the other subtracts as
// the peer's. Changing only one of them would leave the sides with different keys.
const std::array<std::uint8_t, 32>& own_blinding(PairSide side) { return side == PairSide::Joiner ? kPointM : kPointN; }
const std::array<std::uint8_t, 32>& peer_blinding(PairSide side) { return side == PairSide::Joiner ? kPointN : kPointM; }
std::uint8_t side_byte(PairSide side) { return side == PairSide::Joiner ? 'A' : 'B'; }

// HKDF-SHA256(ikm = password, no salt, info "SPAKE2 pw", 48 bytes) read as a
// big-endian number, reduced modulo the group order.
SecretBytes password_to_scalar(std::span<const std::uint8_t> password) {
  SecretBytes wide = crypto::hkdf_sha256(password, {}, bytes_of("SPAKE2 pw"), 48);
  Wiped<64> little;  // libsodium reduces 64 little-endian bytes
  // Byte 47, the least significant, goes to position 0. The upper 16 bytes stay zero, so the
  // 64-byte number has the same value as the 48-byte one.
  for (std::size_t i = 0; i < wide.size(); ++i) little.bytes[i] = wide[wide.size() - 1 - i];
  SecretBytes scalar(32);
  crypto_core_ed25519_scalar_reduce(scalar.data(), little.bytes.data());
  return scalar;
}

bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace

// Draws a code without bias by multiplying a random 32-bit word by the code space and keeping the
// high half. Word 43 gives 4,300,000,000, whose high half is 1, so the code is 00000001.
std::string new_pairing_code() {
  for (;;) {
    std::array<std::uint8_t, 4> word_bytes{};
    random_fill(word_bytes);
    const std::uint32_t word = static_cast<std::uint32_t>(word_bytes[0]) | (static_cast<std::uint32_t>(word_bytes[1]) << 8) |
                               (static_cast<std::uint32_t>(word_bytes[2]) << 16) |
                               (static_cast<std::uint32_t>(word_bytes[3]) << 24);
    const std::uint64_t product = static_cast<std::uint64_t>(word) * kCodeSpace;
    // Each code owns the products whose low half is at most kCodeZone, exactly 32 words per code.
    // Without this redraw some codes would come up more often than others.
    if (static_cast<std::uint32_t>(product) > kCodeZone) continue;
    const auto code = static_cast<std::uint32_t>(product >> 32);
    std::string text(8, '0');
    std::uint32_t n = code;
    for (std::size_t i = 8; i-- > 0; n /= 10) text[i] = static_cast<char>('0' + n % 10);
    return text;
  }
}

// Keeps ASCII digits only, so a code typed as 1234-5678 or 1234 5678 gives the same password. Text
// without digits gives an empty string.
std::string pairing_code_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

Result<PairSpake> start_pair_spake(std::string_view password_text, PairSide side) {
  detail::ensure_sodium();
  PairSpake state;
  state.side_ = side;
  const std::string digits = pairing_code_digits(password_text);
  state.password_.assign(digits.begin(), digits.end());
  state.password_scalar_ = password_to_scalar(state.password_);

  // A uniform scalar from 64 random bytes, as the package draws it; zero is
  // drawn again (its element would be the identity).
  state.scalar_.assign(32, 0);
  Wiped<64> wide;
  do {
    random_fill(wide.bytes);
    crypto_core_ed25519_scalar_reduce(state.scalar_.data(), wide.bytes.data());
  } while (all_zero(state.scalar_));

  // The message is x * base + password * own blinding. The noclamp calls use the scalars as they
  // are; clamping would change bits and so multiply by other numbers.
  Wiped<32> element, blinding;
  if (crypto_scalarmult_ed25519_base_noclamp(element.bytes.data(), state.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blinding.bytes.data(), state.password_scalar_.data(),
                                        own_blinding(side).data()) != 0 ||
      crypto_core_ed25519_add(state.message_.data() + 1, element.bytes.data(), blinding.bytes.data()) != 0) {
    return fail("SPAKE2: the point library refused the password");
  }
  state.message_[0] = side_byte(side);
  return state;
}

// Takes the state by value. The length is checked first because the side byte and the fixed
// 32-byte views below depend on it.
Result<SecretBytes> finish_pair_spake(PairSpake state, std::span<const std::uint8_t> peer_message) {
  detail::ensure_sodium();
  if (peer_message.size() != kPairSpakeMessageBytes) return fail("SPAKE2: wrong message length");
  const std::uint8_t peer_side = peer_message[0];
  if ((peer_side != 'A' && peer_side != 'B') || peer_side == side_byte(state.side_)) {
    return fail("SPAKE2: message from the wrong side");
  }
  const auto peer_element = peer_message.subspan<1, 32>();
  // Rejects bytes that are no canonical point of the prime-order group, small-order points
  // included, before any arithmetic with the secret scalar.
  if (crypto_core_ed25519_is_valid_point(peer_element.data()) != 1) return fail("SPAKE2: corrupt message");
  const auto own_element = std::span<const std::uint8_t>(state.message_).subspan<1, 32>();
  // Our own element sent back with the other side byte would pass the side check above, so the
  // elements are compared too.
  if (std::equal(peer_element.begin(), peer_element.end(), own_element.begin())) {
    return fail("SPAKE2: reflected message");
  }

  // K = x * (peer element - password * peer blinding)
  Wiped<32> unblinding, unblinded, shared;
  if (crypto_scalarmult_ed25519_noclamp(unblinding.bytes.data(), state.password_scalar_.data(),
                                        peer_blinding(state.side_).data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.bytes.data(), peer_element.data(), unblinding.bytes.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.bytes.data(), state.scalar_.data(), unblinded.bytes.data()) != 0) {
    return fail("SPAKE2: corrupt message");
  }

  // key = SHA-256(H(pw) | H(idA) | H(idB) | X* | Y* | K), X* from A, Y* from B.
  const bool joiner = state.side_ == PairSide::Joiner;
  // Both sides must hash the joiner's element first, whichever is their own. The side bytes are
  // left out, and each of the six parts is 32 bytes, so no length prefixes are needed.
  const auto a_element = joiner ? own_element : peer_element;
  const auto b_element = joiner ? peer_element : own_element;
  crypto::Sha256 transcript;
  Wiped<32> pw_hash;
  pw_hash.bytes = crypto::sha256(std::span<const std::uint8_t>(state.password_));
  transcript.update(pw_hash.bytes);
  transcript.update(crypto::sha256(kPairIdentityJoiner));
  transcript.update(crypto::sha256(kPairIdentityHost));
  transcript.update(a_element);
  transcript.update(b_element);
  transcript.update(shared.bytes);
  Wiped<32> key;
  key.bytes = transcript.finish();
  return SecretBytes(key.bytes.begin(), key.bytes.end());
}

// The joiner's key comes first on both sides: "ab" and "cd" give "ab|cd". Swapped arguments give
// another context, and everything derived from it stops matching.
std::string pair_exporter_context(std::string_view joiner_key_hex, std::string_view host_key_hex) {
  std::string text;
  text.reserve(joiner_key_hex.size() + 1 + host_key_hex.size());
  text.append(joiner_key_hex).append("|").append(host_key_hex);
  return text;
}

// The side is that of the MAC's sender, not of whoever computes it. HMAC covers the label followed
// by the context.
std::array<std::uint8_t, 32> pair_confirm_mac(std::span<const std::uint8_t> spake_key, PairSide side,
                                              std::span<const std::uint8_t> context) {
  const std::string_view label = side == PairSide::Host ? kPairConfirmHost : kPairConfirmJoiner;
  std::vector<std::uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), context.begin(), context.end());
  return crypto::hmac_sha256(spake_key, message);
}

// Recomputes the peer's MAC, so peer_side is the other device's role. A wrong length and a wrong
// value give the same error, and the comparison takes constant time.
Status verify_pair_confirm_mac(std::span<const std::uint8_t> spake_key, PairSide peer_side,
                               std::span<const std::uint8_t> context, std::span<const std::uint8_t> mac) {
  if (mac.size() != 32) return fail("bad_code");
  const auto expected = pair_confirm_mac(spake_key, peer_side, context);
  if (!crypto::constant_time_equal(expected, mac)) return fail("bad_code");
  return {};
}

// Hashes key then context in BLAKE3's key-derivation mode, so both sides need the same context
// bytes to reach the same payload key.
SecretBytes pair_payload_key(std::span<const std::uint8_t> spake_key, std::span<const std::uint8_t> context) {
  SecretBytes material(spake_key.begin(), spake_key.end());
  material.insert(material.end(), context.begin(), context.end());
  Wiped<32> key;
  key.bytes = crypto::blake3_derive_key(kPairPayloadKeyContext, material);
  return SecretBytes(key.bytes.begin(), key.bytes.end());
}

// Gives the full SHA-256 of the key, 64 hex characters, unlike the shortened device id.
std::string key_fingerprint_hex(std::span<const std::uint8_t, 32> key) {
  return hex_encode(crypto::sha256(std::span<const std::uint8_t>(key)));
}

}  // namespace zu::net
