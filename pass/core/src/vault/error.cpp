/*
 * Builds a vault error's text from its kind and message.
 */
#include "zu/pass/vault/error.hpp"

namespace zu::pass {

std::string VaultError::text() const {
  switch (kind_) {
    case Kind::Auth: return "authentication failed";
    case Kind::Tampered: return "tampered vault: " + message_;
    case Kind::Unsupported: return "unsupported vault: " + message_;
  }
  return "authentication failed";
}

bool VaultError::is_newer_version() const noexcept {
  // checked_file begins its message with these words for versions from 3 up; change both together.
  return kind_ == Kind::Unsupported && message_.starts_with("newer version");
}

}  // namespace zu::pass
