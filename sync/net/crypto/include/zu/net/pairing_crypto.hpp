// The cryptographic pieces of pairing: the eight-digit code, SPAKE2 over the
// Ed25519 group (the construction of python-spake2 0.8: its M and N points,
// password-to-scalar, transcript hash; joiner = side A, host = side B), the
// key-confirmation MACs, the payload key and the key fingerprint. The TLS
// exporter context is computed on the QUIC connection (transport).
// Pure functions apart from random draws; a PairSpake state belongs to one
// pairing attempt and one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/secret.hpp"

namespace zu::net {

enum class PairSide { Host, Joiner };

inline constexpr std::string_view kPairIdentityJoiner = "veltrano-pair-joiner";  // SPAKE2 identity A
inline constexpr std::string_view kPairIdentityHost = "veltrano-pair-host";      // SPAKE2 identity B
inline constexpr std::string_view kPairConfirmHost = "veltrano pair confirm host";
inline constexpr std::string_view kPairConfirmJoiner = "veltrano pair confirm joiner";
inline constexpr std::string_view kPairExporterLabel = "zusync pair v1";
inline constexpr std::string_view kPairPayloadKeyContext = "zusync pair payload v1";
inline constexpr std::string_view kPairPayloadAad = "zusync pair payload";
inline constexpr std::size_t kPairSpakeMessageBytes = 33;

// Eight decimal digits, leading zeros kept.
std::string new_pairing_code();
// The ASCII digits of the text, in order.
std::string pairing_code_digits(std::string_view text);

// One side of a SPAKE2 exchange between start and finish.
class PairSpake {
 public:
  PairSide side() const noexcept { return side_; }
  // This side's message: the side byte ('A' joiner, 'B' host) and the element.
  const std::array<std::uint8_t, kPairSpakeMessageBytes>& message() const noexcept { return message_; }

 private:
  friend Result<PairSpake> start_pair_spake(std::string_view password_text, PairSide side);
  friend Result<SecretBytes> finish_pair_spake(PairSpake state, std::span<const std::uint8_t> peer_message);
  PairSpake() = default;  // only start_pair_spake makes one
  PairSide side_ = PairSide::Joiner;
  SecretBytes password_;
  SecretBytes password_scalar_;  // 32 bytes, little-endian, reduced
  SecretBytes scalar_;           // the random scalar, 32 bytes
  std::array<std::uint8_t, kPairSpakeMessageBytes> message_{};
};

// The password is pairing_code_digits(password_text). Fails only if the point
// library refuses a value no input can produce.
Result<PairSpake> start_pair_spake(std::string_view password_text, PairSide side);
// The 32-byte key. Error: "SPAKE2: <reason>" for a message of the wrong length,
// from the wrong side, or whose element is not in the group. A wrong code is no
// error here: the keys differ and the MAC check fails.
Result<SecretBytes> finish_pair_spake(PairSpake state, std::span<const std::uint8_t> peer_message);

// The exporter context text: joiner key hex, "|", host key hex.
std::string pair_exporter_context(std::string_view joiner_key_hex, std::string_view host_key_hex);

// HMAC-SHA256(key, label of side + context).
std::array<std::uint8_t, 32> pair_confirm_mac(std::span<const std::uint8_t> spake_key, PairSide side,
                                              std::span<const std::uint8_t> context);
// Error: "bad_code" (wrong length, checked before any comparison, or wrong MAC).
Status verify_pair_confirm_mac(std::span<const std::uint8_t> spake_key, PairSide peer_side,
                               std::span<const std::uint8_t> context, std::span<const std::uint8_t> mac);

// BLAKE3 key derivation "zusync pair payload v1" over key + context.
SecretBytes pair_payload_key(std::span<const std::uint8_t> spake_key, std::span<const std::uint8_t> context);

// SHA-256 of the key, 64 lower-case hex digits.
std::string key_fingerprint_hex(std::span<const std::uint8_t, 32> key);

}  // namespace zu::net
