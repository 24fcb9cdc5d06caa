/*
 * Seals a vault key under a device key and keeps the result as a small JSON file in the data
 * directory. Writing goes from seal_remember_blob to write_remember_file; read_remember_file goes
 * back through the file, its JSON, the vault id, the keyring and decryption. The store id, a hash
 * of the data directory's path, both names the keyring entry and is bound into the encryption, so
 * seal and read must agree on it. The file alone does not yield the key.
 */
#include "zu/pass/engine/remember_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/os_error.hpp"
#include "zu/json.hpp"
#include "zu/pass/vault/crypto.hpp"
#include "zu/random.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
// Part of both the store id and the associated data: another label looks up a different keyring
// entry and no longer opens existing files.
constexpr std::string_view kLabel = "zupass-remember-v1";
// Far above a real blob: a 12-byte nonce takes 16 base64 characters, and a 32-byte key with its
// 16-byte tag takes 64.
constexpr std::size_t kMaxRememberBytes = 64 * 1024;

std::span<const std::uint8_t> bytes_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Resolving links gives two spellings of one directory the same id; a path that cannot be resolved
// is used as given. The 32 hex characters kept are the first 16 bytes of the digest.
std::string remember_store_id(const fs::path& data_dir) {
  std::error_code ec;
  fs::path p = fs::canonical(data_dir, ec);
  if (ec) p = data_dir;
  std::string text;
  append_utf8_repaired(text, p.string(), Utf8Repair::EachSubpart);
  const std::string input = std::string(kLabel) + "|" + text;
  return hex_encode(crypto::sha256(input)).substr(0, 32);
}

// The NUL bytes keep the fields apart: without them store "ab" with vault "c" and store "a" with
// vault "bc" would give the same bytes.
std::string remember_associated_data(std::string_view store, std::string_view vault_id) {
  std::string aad(kLabel);
  aad.push_back('\0');
  aad.append(store);
  aad.push_back('\0');
  aad.append(vault_id);
  return aad;
}

std::string seal_remember_blob(std::span<const std::uint8_t> device_key, std::span<const std::uint8_t> vault_key,
                               std::string_view store, std::string_view vault_id) {
  // Fresh for each seal, because the same device key may seal again and GCM must not repeat a
  // nonce under one key.
  const auto nonce = random_bytes(12);
  const auto aad = remember_associated_data(store, vault_id);
  const auto sealed = aes256gcm_seal(device_key, nonce, vault_key, bytes_view(aad));
  json::OrderedValue blob = json::OrderedValue::object();
  blob["v"] = 1u;
  // In clear, so a reader can spot another vault before it asks the keyring; the associated data
  // covers it too, so an edited id makes decryption fail.
  blob["vaultId"] = std::string(vault_id);
  blob["n"] = base64_encode(nonce);
  blob["c"] = base64_encode(sealed);
  return json::write(blob);
}

// Presence is checked before type and type before get, so the conversions at the end cannot meet a
// wrong kind of value. Base64 is decoded later, in read_remember_file.
Result<RememberBlob> parse_remember_blob(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail("remember.bin: " + v.error().text());
  if (!v->is_object()) return fail("remember.bin: not an object");
  for (const char* key : {"v", "vaultId", "n", "c"})
    if (!v->contains(key)) return fail(std::string("remember.bin: missing ") + key);
  const auto& ver = (*v)["v"];
  // The unsigned test comes first, so -1, 1.0 and "1" are refused before the conversion.
  if (!ver.is_number_unsigned() || ver.get<std::uint64_t>() != 1) return fail("remember.bin: v must be 1");
  for (const char* key : {"vaultId", "n", "c"})
    if (!(*v)[key].is_string()) return fail(std::string("remember.bin: ") + key + " must be text");
  return RememberBlob{(*v)["vaultId"].get<std::string>(), (*v)["n"].get<std::string>(), (*v)["c"].get<std::string>()};
}

std::optional<SecretBytes> open_remember_blob(std::span<const std::uint8_t> device_key,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> ciphertext, std::string_view store,
                                              std::string_view vault_id) {
  // 16 bytes is the GCM tag alone; anything shorter cannot be a sealed value.
  if (device_key.size() != 32 || nonce.size() != 12 || ciphertext.size() < 16) return std::nullopt;
  const auto aad = remember_associated_data(store, vault_id);
  auto plain = aes256gcm_open(device_key, nonce, ciphertext, bytes_view(aad));
  if (!plain) return std::nullopt;
  if (plain->size() != 32) return std::nullopt;  // SecretBytes wipes itself
  return plain;
}

Status write_remember_file(const fs::path& data_dir, std::string_view blob_json) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail("crear la carpeta de datos: " + ec.message());
  // Set apart from creation, since the directory may already exist with wider permissions.
  if (::chmod(data_dir.c_str(), 0700) != 0) return fail(errno_error("chmod de la carpeta de datos", errno));
  AtomicWriteOptions opts;
  opts.mode = 0600;
  // Beside the target, so both names lie on one file system, as an atomic rename needs.
  opts.temp = data_dir / std::string(kRememberTempName);
  return write_file_atomic(data_dir / std::string(kRememberFileName), blob_json, opts);
}

void erase_remember_file(const fs::path& data_dir) {
  const fs::path p = data_dir / std::string(kRememberFileName);
  struct stat st{};
  // lstat looks at the link itself: a symbolic link is unlinked below and its target is left as it
  // was.
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    // No O_TRUNC, so the zeros go over the present contents; O_NOFOLLOW covers a link put there
    // after lstat.
    const int fd = ::open(p.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::vector<char> zeros(static_cast<std::size_t>(st.st_size), '\0');
      std::size_t done = 0;
      while (done < zeros.size()) {
        const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
        // A failed write ends the overwriting, not the removal: unlink still runs.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  ::unlink(p.c_str());
}

std::string RememberError::debug() const {
  switch (kind) {
    case Kind::NoFile: return "NoFile";
    case Kind::Unreadable: return "Unreadable(\"" + text + "\")";
    case Kind::Corrupt: return "Corrupt";
    case Kind::OtherVault: return "OtherVault";
    case Kind::Store: return "Store(" + store.debug() + ")";
  }
  return "Corrupt";
}

std::expected<SecretBytes, RememberError> read_remember_file(const fs::path& data_dir, std::string_view vault_id,
                                                             bool allow_prompt, const KeystoreLog& log) {
  using K = RememberError::Kind;
  auto read = read_file_if_exists(data_dir / std::string(kRememberFileName), kMaxRememberBytes);
  // Only a file that is not there counts as gone; any other failure keeps both halves.
  if (!read) return std::unexpected(RememberError{K::Unreadable, {}, read.error().text()});
  // The outer result tells of a failed read, the inner one of a missing file.
  if (!*read) return std::unexpected(RememberError{K::NoFile, {}, {}});
  auto blob = parse_remember_blob(**read);
  if (!blob) return std::unexpected(RememberError{K::Corrupt, {}, {}});
  // Compared before the keyring is read, so a file of another vault causes no prompt.
  if (blob->vault_id != vault_id) return std::unexpected(RememberError{K::OtherVault, {}, {}});
  const std::string store = remember_store_id(data_dir);
  auto device_key = read_keyring_key(store, allow_prompt, log);
  if (!device_key) return std::unexpected(RememberError{K::Store, device_key.error(), {}});
  auto nonce = base64_decode(blob->nonce);
  auto sealed = base64_decode(blob->ciphertext);
  if (!nonce || !sealed) return std::unexpected(RememberError{K::Corrupt, {}, {}});
  if (auto key = open_remember_blob(*device_key, *nonce, *sealed, store, vault_id)) return std::move(*key);
  // The store may hold further keys; the GCM tag tells which one fits, and Corrupt is returned
  // once none does.
  for (const auto& other : read_all_keyring_keys(store, allow_prompt))
    if (auto key = open_remember_blob(other, *nonce, *sealed, store, vault_id)) return std::move(*key);
  return std::unexpected(RememberError{K::Corrupt, {}, {}});
}

}  // namespace zu::pass
