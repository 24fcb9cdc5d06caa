// The error of the vault-file operations. Three kinds: a failed authentication
// (wrong secret, or damage that shows only as a failed decryption), a vault whose
// opened contents contradict each other, and a file this program does not accept.
// Unlocking with a password or a recovery key gives Auth only when the slot does
// not open; what fails after it is damage and comes as Tampered.
// Callers recognise a file of a newer version by is_newer_version(). Plain value.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "zu/error.hpp"

namespace zu::pass {

class VaultError {
 public:
  enum class Kind { Auth, Tampered, Unsupported };

  static VaultError auth() { return VaultError(Kind::Auth, {}); }
  static VaultError tampered(std::string message) { return VaultError(Kind::Tampered, std::move(message)); }
  static VaultError unsupported(std::string message) {
    return VaultError(Kind::Unsupported, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  // The message after the kind's prefix; empty for Auth.
  const std::string& message() const noexcept { return message_; }
  // "authentication failed", "tampered vault: …" or "unsupported vault: …".
  std::string text() const;
  // An Unsupported error whose message begins with "newer version".
  bool is_newer_version() const noexcept;
  Error to_error() const { return Error(text()); }

  friend bool operator==(const VaultError&, const VaultError&) = default;

 private:
  VaultError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T = void>
using VaultResult = std::expected<T, VaultError>;

inline std::unexpected<VaultError> vault_fail(VaultError e) { return std::unexpected(std::move(e)); }

// What the strict base64 decoding of slot, index and item texts gives for a text
// that is not canonical base64. Wherever it is passed on it becomes Auth.
struct AuthError {
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

}  // namespace zu::pass

// As ZU_TRY for functions returning VaultResult.
#define ZU_VAULT_TRY(...)                                                                   \
  ({                                                                                        \
    auto&& zu_vtry_result_ = (__VA_ARGS__);                                                 \
    if (!zu_vtry_result_) return ::std::unexpected(::std::move(zu_vtry_result_).error());   \
    ::zu::detail::try_value(zu_vtry_result_);                                               \
  })
