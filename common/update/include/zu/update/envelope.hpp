// A signed update envelope: a JSON object whose `payload` (Base64 of JSON
// bytes) is signed with Ed25519 over a first line of the program's own and a
// line feed, by one of a few known keys named by `key`. Only common types, so
// both programs' updaters can read their feeds with it. Pure functions, safe
// from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/json.hpp"

namespace zu::update {

// A trusted key: its identifier and its 32 bytes as padded Base64 (44 characters).
struct UpdateKey {
  std::string id;
  std::string public_key_base64;
};

// A program's trusted keys: its built-in ones, or those a test put in their
// place through the test-only setting (never called by a program). Safe from
// any thread.
class TrustedKeys {
 public:
  explicit TrustedKeys(std::vector<UpdateKey> builtin) : builtin_(std::move(builtin)) {}
  std::vector<UpdateKey> get() const {
    std::lock_guard lock(mu_);
    return test_ ? *test_ : builtin_;
  }
  void set_for_testing(std::vector<UpdateKey> keys) {
    std::lock_guard lock(mu_);
    test_ = std::move(keys);
  }

 private:
  mutable std::mutex mu_;
  std::vector<UpdateKey> builtin_;
  std::optional<std::vector<UpdateKey>> test_;
};

struct EnvelopeRules {
  std::size_t max_bytes = 0;     // a longer body is refused before it is parsed
  std::string_view first_line;   // "ZUSYNC-UPDATE1": the signature covers it, "\n", the payload
  std::span<const UpdateKey> keys;
};

struct OpenedEnvelope {
  json::Value envelope;  // the whole document, for members outside the signature
  std::string payload;   // the signed payload bytes, exactly as decoded
};

// Checks in this order, the first failure ending the call: size ("canal
// demasiado grande"), JSON, `format` the integer 1 ("sobre desconocido"),
// `key` text ("sin llave") and known ("llave <id> desconocida"), `payload` and
// `signature` canonical Base64 (absent or not text counts as empty), the
// trusted key 32 bytes ("llave") and a curve point, the signature 64 bytes
// ("firma"), then the signature itself ("FIRMA NO VÁLIDA": S must be reduced,
// R compared byte for byte).
Result<OpenedEnvelope> open_signed_envelope(std::string_view body, const EnvelopeRules& rules);

}  // namespace zu::update
