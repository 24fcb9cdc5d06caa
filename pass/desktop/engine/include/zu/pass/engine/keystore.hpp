// The desktop keyring through the freedesktop Secret Service on the session
// bus: one item per data folder holding remember-me's device key. Secrets
// cross the bus in an encrypted session (DH + AES-128-CBC); "plain" is used
// only when the service refuses that algorithm. Every call blocks (10 s per
// method call, 120 s for a prompt), opens its own connection and session and
// closes them before returning, so calls from several threads never share one.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/secret.hpp"

namespace zu::pass {

inline constexpr std::string_view kSecretServiceName = "org.freedesktop.secrets";
inline constexpr std::string_view kKdeSecretServiceName = "org.kde.ksecretd";
inline constexpr std::string_view kKeyringSchema = "com.veltrano.pass.Remember";
inline constexpr std::string_view kKeyringApplication = "com.veltrano.pass";
inline constexpr std::string_view kKeyringLabel = "Zu Pass \xE2\x80\x94 unlock on this computer";
inline constexpr std::string_view kEncryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

struct KeystoreError {
  enum class Kind { Unavailable, NotFound, Denied, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other only

  static KeystoreError unavailable() { return {Kind::Unavailable, {}}; }
  static KeystoreError not_found() { return {Kind::NotFound, {}}; }
  static KeystoreError denied() { return {Kind::Denied, {}}; }
  static KeystoreError other(std::string t) { return {Kind::Other, std::move(t)}; }

  // "unavailable", "not found", "denied", or the text.
  std::string display() const;
  // "Unavailable", ..., `Other("text")`.
  std::string debug() const;
  friend bool operator==(const KeystoreError&, const KeystoreError&) = default;
};

template <class T = void>
using KeystoreResult = std::expected<T, KeystoreError>;

using KeystoreLog = std::function<void(std::string_view)>;

// A method error's text ("<D-Bus error name>: <message>") sorted into a kind.
KeystoreError classify_keyring_error(std::string_view text);

KeystoreResult<SecretBytes> keyring_get_secret(std::string_view service, std::string_view store, bool allow_prompt);
// Replaces an item with the same attributes.
KeystoreResult<> keyring_create_item(std::string_view service, std::string_view store,
                                     std::span<const std::uint8_t> secret, bool allow_prompt);
// Every matching item; no Secret Service counts as success.
KeystoreResult<> keyring_delete_item(std::string_view service, std::string_view store);

// The standard service first, then the probed ones (logged through `log`
// when one of those has it); the most telling error when none gives it.
KeystoreResult<SecretBytes> read_keyring_key(std::string_view store, bool allow_prompt, const KeystoreLog& log = {});
std::vector<SecretBytes> read_all_keyring_keys(std::string_view store, bool allow_prompt);

// org.freedesktop.secrets is owned or activatable, or the probe names one.
bool secret_store_available();
bool secret_service_on_session_bus(std::string_view name);
// The extra names worth trying ([] or ["org.kde.ksecretd"]), at most 5 s;
// ZU_SECRET_PROBE=off skips it.
std::vector<std::string> probe_secret_store();

// The transfer algorithm the last session this thread opened used (tests).
std::string last_keyring_algorithm();

}  // namespace zu::pass
