// The device's long-lived secrets in the data folder: identity.key (the
// "ZuDK" envelope around the Ed25519 PKCS#8 document) and secrets.json (the
// box secret and the group keys). Each is created only when it is missing;
// any other failure to read it is reported and nothing is overwritten.
// Writes are atomic with mode 0600. Callers serialise writes of one file.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "zu/error.hpp"
#include "zu/net/identity.hpp"
#include "zu/sync/keys.hpp"

namespace zu::sync {

inline constexpr std::string_view kSecretsFile = "secrets.json";
inline constexpr std::string_view kSecretsTemp = "secrets.tmp";
inline constexpr std::string_view kIdentityFile = "identity.key";
inline constexpr std::string_view kIdentityTemp = "identity.tmp";

// Errors: the read error, those of unwrap_stored_key, the parse error in the
// context "secrets.json", those of the write.
Result<Secrets> load_or_create_secrets(const std::filesystem::path& data_dir);
// Replaces secrets.json (after a change of the group keys).
Status save_secrets(const std::filesystem::path& data_dir, const Secrets& secrets);
Result<net::DeviceIdentity> load_or_create_identity(const std::filesystem::path& data_dir);

}  // namespace zu::sync

// Test-only: makes the reads of this module fail. Unused, it costs one atomic load.
namespace zu::sync::secrets_faults {

// Asked before each read; a non-zero errno fails that read with it.
class ScopedReadFault {
 public:
  explicit ScopedReadFault(std::function<int(const std::filesystem::path&)> fail);
  ~ScopedReadFault();
  ScopedReadFault(const ScopedReadFault&) = delete;
  ScopedReadFault& operator=(const ScopedReadFault&) = delete;

 private:
  std::function<int(const std::filesystem::path&)> mine_;
  const std::function<int(const std::filesystem::path&)>* previous_;
};

}  // namespace zu::sync::secrets_faults
