/*
 * Loads the device's secrets and its identity key from two files in the data directory, and
 * creates each the first time it is asked for. Reads go through read_if_exists, which keeps a
 * missing file apart from a failed read: only a missing one leads to new key material, since
 * replacing an unreadable one would lose the old key. Writes go through write_private. A
 * ScopedReadFault can make the reads fail for a test.
 */
#include "zu/sync/store/secrets_files.hpp"

#include <atomic>
#include <cstring>

#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/net/sealed.hpp"

namespace zu::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileBytes = 16 << 20;

// Points into the ScopedReadFault now in force, which owns the function; null when there is none.
std::atomic<const std::function<int(const fs::path&)>*> g_read_fault{nullptr};

// Wipes a std::string that held key material before it is released.
struct WipeOnExit {
  std::string& s;
  // Takes the capacity, not the size, so that the whole buffer is covered. The guard is declared
  // after the string it refers to and so runs before that string is freed.
  ~WipeOnExit() { secure_wipe(s.data(), s.capacity()); }
};

Result<std::optional<std::string>> read_if_exists(const fs::path& path) {
  if (const auto* f = g_read_fault.load(std::memory_order_acquire); f && *f) {
    if (int err = (*f)(path); err != 0) return fail(Error(std::strerror(err)).context("leer " + path.string()));
  }
  return read_file_if_exists(path, kMaxFileBytes);
}

Status write_private(const fs::path& target, std::string_view temp_name, std::string_view bytes) {
  AtomicWriteOptions opts;
  opts.mode = 0600;
  // The temporary sits beside the target because a rename replaces a file atomically only within
  // one file system.
  opts.temp = target.parent_path() / temp_name;
  return write_file_atomic(target, bytes, opts);
}

bool has_magic(std::string_view content) {
  // substr stops at the end of the content, so text shorter than the magic compares unequal and
  // does not throw.
  return content.size() > 3 && content.substr(0, net::kKeyFileMagic.size()) == net::kKeyFileMagic;
}

}  // namespace

Result<Secrets> load_or_create_secrets(const fs::path& data_dir) {
  const fs::path path = data_dir / kSecretsFile;
  auto read = ZU_TRY(read_if_exists(path));
  if (read) {
    std::string& content = *read;
    WipeOnExit wipe{content};
    Result<Secrets> parsed;
    // Both forms have to stay readable: content with the magic is unwrapped first, and the bare
    // JSON is what save_secrets writes.
    if (has_magic(content)) {
      auto inner = ZU_TRY(net::unwrap_stored_key(net::bytes_of(content)));
      parsed = secrets_from_json(as_view(inner));
    } else {
      parsed = secrets_from_json(content);
    }
    if (!parsed) return fail(std::move(parsed).error().context(std::string(kSecretsFile)));
    return std::move(*parsed);
  }
  // Missing (and only missing): a new device secret, no group yet.
  Secrets s;
  SecretBytes raw = net::random_bytes_32();
  static constexpr char digits[] = "0123456789abcdef";
  // Two digits for each of the 32 bytes, high half first, so 0xa7 becomes "a7". Room for all 64 is
  // taken at once.
  s.box_secret.reserve(64);
  for (std::uint8_t b : raw) {
    s.box_secret.push_back(digits[b >> 4]);
    s.box_secret.push_back(digits[b & 15]);
  }
  // Saved before it is returned, so that no caller starts using a secret the next start would not
  // find.
  ZU_TRY(save_secrets(data_dir, s));
  return s;
}

Status save_secrets(const fs::path& data_dir, const Secrets& secrets) {
  const SecretString text = secrets_to_json_pretty(secrets);
  return write_private(data_dir / kSecretsFile, kSecretsTemp, text.view());
}

Result<net::DeviceIdentity> load_or_create_identity(const fs::path& data_dir) {
  const fs::path path = data_dir / kIdentityFile;
  auto read = ZU_TRY(read_if_exists(path));
  if (read) {
    std::string& content = *read;
    WipeOnExit wipe{content};
    auto pkcs8 = ZU_TRY(net::unwrap_stored_key(net::bytes_of(content)));
    // Only the key is stored; the certificate is made from it again at each load.
    return net::make_device_certificate(pkcs8);
  }
  auto identity = ZU_TRY(net::generate_device_identity());
  const SecretBytes file = net::wrap_stored_key(identity.pkcs8);
  ZU_TRY(write_private(path, kIdentityTemp, as_view(file)));
  return identity;
}

}  // namespace zu::sync

namespace zu::sync::secrets_faults {

ScopedReadFault::ScopedReadFault(std::function<int(const std::filesystem::path&)> fail)
    : mine_(std::move(fail)), previous_(g_read_fault.exchange(&mine_, std::memory_order_acq_rel)) {}

// Puts the enclosing scope's function back, so nested scopes must end in the reverse order of
// their making.
ScopedReadFault::~ScopedReadFault() { g_read_fault.store(previous_, std::memory_order_release); }

}  // namespace zu::sync::secrets_faults
