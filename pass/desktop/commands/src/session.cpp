#include "zu/pass/commands/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "zu/blake3.hpp"
#include "zu/clock.hpp"
#include "zu/files.hpp"
#include "zu/os_error.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/folder.hpp"
#include "zu/pass/vault/secrets.hpp"

namespace zu::pass {

namespace fs = std::filesystem;

std::optional<std::string_view> check_master_password(const Session& session, SecretString& password) {
  std::optional<std::string_view> refusal;
  if (!session.unlocked())
    refusal = "locked";
  else if (!verify_master_password(*session.vault, password.view()))
    refusal = "wrong";
  password.wipe();
  return refusal;
}

void install_vault(Session& session, UnlockedVault vault) {
  if (session.vault) wipe_unlocked_vault(*session.vault);
  session.vault.reset();
  session.pending_recovery.reset();
  session.vault.emplace(std::move(vault));
  session.opened_ms = std::max<std::int64_t>(0, now_ms());
  ++session.open_generation;
}

Status replace_open_vault(Session& session, UnlockedVault vault) {
  if (session.vault) wipe_unlocked_vault(*session.vault);
  session.vault.reset();
  session.must_change_password = false;
  install_vault(session, std::move(vault));
  auto saved = save_vault_in_data_dir(session);
  if (!saved) return fail(std::move(saved).error());
  return {};
}

namespace {

// The order of the saves and, per data folder, the last one written.
struct SaveOrder {
  std::mutex write_mutex;
  std::atomic<std::uint64_t> next{0};
  std::map<fs::path, std::uint64_t> written;  // under write_mutex
  // The digest of the text each save last put in place, per target (under
  // write_mutex): a sealed text of the vault writer, which the reader takes,
  // so finding the same bytes there again spares parsing them.
  std::map<fs::path, crypto::Blake3Digest> placed;
};

SaveOrder& save_order() {
  static SaveOrder order;
  return order;
}

}  // namespace

Result<PendingVaultSave> order_sealed_vault_save(Session& session, std::string text) {
  if (!session.unlocked()) return fail("locked");
  // A file the reader would refuse must not replace a good one.
  if (text.size() > kMaxVaultFileBytes) return fail("file too large");
  return PendingVaultSave{session.data_dir, std::move(text), save_order().next.fetch_add(1) + 1};
}

Result<PendingVaultSave> seal_vault_for_data_dir(Session& session) {
  if (!session.unlocked()) return fail("locked");
  // The same bytes as serialize_vault_file(seal_vault_index(…)), in one pass.
  return order_sealed_vault_save(session, serialize_sealed_vault(*session.vault, now_unix_ms()));
}

Status write_pending_vault_save(const PendingVaultSave& save) {
  SaveOrder& order = save_order();
  std::lock_guard lock(order.write_mutex);
  std::uint64_t& last = order.written[save.data_dir];
  if (save.order < last) return {};
  const fs::path target = save.data_dir / kVaultFileName;
  auto placed = order.placed.find(target);
  const Status written = write_file_with_backup(target, save.data_dir / kVaultPrevName, save.text,
                                                placed == order.placed.end() ? nullptr : &placed->second);
  if (!written) {
    order.placed.erase(target);
    return written;
  }
  order.placed.insert_or_assign(target, crypto::blake3(save.text));
  last = save.order;
  return {};
}

Result<std::string> save_vault_in_data_dir(Session& session) {
  auto pending = seal_vault_for_data_dir(session);
  if (!pending) return fail(std::move(pending).error());
  ZU_TRY(write_pending_vault_save(*pending));
  return std::move(pending->text);
}

bool vault_file_exists(const Session& session) {
  struct stat st{};
  return ::stat((session.data_dir / kVaultFileName).c_str(), &st) == 0 ||
         ::stat((session.data_dir / kVaultPrevName).c_str(), &st) == 0;
}

VaultResult<VaultFile> read_data_vault_file(const Session& session) {
  std::optional<VaultError> first;
  auto main = read_file(session.data_dir / kVaultFileName, kMaxVaultFileBytes + 1);
  if (!main) {
    first = VaultError::unsupported("missing");
  } else {
    auto parsed = parse_vault_file(*main);
    if (parsed) return parsed;
    if (parsed.error().is_newer_version()) return parsed;
    first = parsed.error();
  }
  auto prev = read_file(session.data_dir / kVaultPrevName, kMaxVaultFileBytes + 1);
  if (!prev) return vault_fail(*first);
  return parse_vault_file(*prev);
}

namespace {

// One copy of the data folder's vault: missing, unreadable as a vault, or parsed.
struct CopyRead {
  bool present = false;
  std::optional<VaultError> refused;
  std::optional<VaultFile> file;
  std::optional<crypto::Blake3Digest> digest;  // of the bytes that parsed, when asked for
};

DataVaultOpen outcome_only(DataVaultOutcome outcome) {
  DataVaultOpen r;
  r.outcome = outcome;
  return r;
}

CopyRead read_copy(const fs::path& path, bool with_digest = false) {
  CopyRead c;
  auto bytes = read_file_if_exists(path, kMaxVaultFileBytes + 1);
  if (bytes && !*bytes) return c;
  c.present = true;
  if (!bytes) {
    c.refused = VaultError::unsupported("unreadable");
    return c;
  }
  auto parsed = parse_vault_file(**bytes);
  if (parsed) {
    c.file = std::move(*parsed);
    if (with_digest) c.digest = crypto::blake3(**bytes);
  } else
    c.refused = parsed.error();
  return c;
}

}  // namespace

DataVaultOpen open_data_vault(const Session& session, const VaultOpener& open, bool from_previous) {
  using O = DataVaultOutcome;
  const fs::path main_path = session.data_dir / kVaultFileName;
  CopyRead main = read_copy(main_path, true);
  if (main.refused && main.refused->is_newer_version()) return outcome_only(O::NewerVersion);
  // Even when the copy is asked for, a main file that opens is the vault.
  if (main.file) {
    auto opened = open(*main.file);
    if (opened) {
      const bool old_format = opened->version == 1 || main.file->version == 1;
      // These bytes read as a vault: the first save, finding them still in
      // place, keeps them as the previous copy without reading and parsing
      // the whole file again.
      {
        SaveOrder& order = save_order();
        std::lock_guard lock(order.write_mutex);
        order.placed.insert_or_assign(main_path, *main.digest);
      }
      return {O::Opened, std::move(*opened), old_format};
    }
    // A wrong secret: an older copy might still open with an older one.
    if (opened.error().kind() == VaultError::Kind::Auth) return outcome_only(O::Wrong);
  }
  CopyRead prev = read_copy(session.data_dir / kVaultPrevName);
  if (!main.present && !prev.present) return outcome_only(O::NoVault);
  if (!prev.file) return outcome_only(O::Damaged);
  auto opened = open(*prev.file);
  if (!opened) {
    // The only copy that could be checked refused the secret.
    if (opened.error().kind() == VaultError::Kind::Auth && !main.file) return outcome_only(O::Wrong);
    return outcome_only(O::Damaged);
  }
  if (!from_previous) {
    wipe_unlocked_vault(*opened);
    return outcome_only(O::PreviousOpens);
  }
  if (main.present && !keep_damaged_file(main_path)) return outcome_only(O::Damaged);
  // Opened from the copy: its first save writes the whole vault again.
  return {O::Opened, std::move(*opened), true};
}

LeftoverTemp remove_leftover_vault_temp(const fs::path& data_dir) {
  std::lock_guard lock(save_order().write_mutex);
  const fs::path temp = data_dir / kVaultTmpName;
  CopyRead left = read_copy(temp);
  if (!left.present) return LeftoverTemp::None;
  if (left.file && !read_copy(data_dir / kVaultFileName).file && !read_copy(data_dir / kVaultPrevName).file)
    return LeftoverTemp::Kept;
  if (::unlink(temp.c_str()) != 0) return LeftoverTemp::Kept;
  (void)fsync_dir(data_dir);
  return LeftoverTemp::Removed;
}

Result<fs::path> keep_damaged_file(const fs::path& path) {
  for (int n = 1; n < 1000; ++n) {
    fs::path kept = path;
    kept += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
    // A hard link never replaces a file that is there; then the old name goes.
    if (::link(path.c_str(), kept.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return fail(Error("keeping the damaged file: " + errno_text(errno)).set_os_error(errno));
    }
    if (::unlink(path.c_str()) != 0) return fail(Error("keeping the damaged file: " + errno_text(errno)).set_os_error(errno));
    ZU_TRY(fsync_dir(path.parent_path()));
    return kept;
  }
  return fail("keeping the damaged file: too many kept copies");
}

Status write_file_with_backup(const fs::path& target, const fs::path& backup, std::string_view bytes) {
  return write_file_with_backup(target, backup, bytes, nullptr);
}

Status write_file_with_backup(const fs::path& target, const fs::path& backup, std::string_view bytes,
                              const crypto::Blake3Digest* reads_when) {
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).set_os_error(ec.value()));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error(errno_text(errno)).set_os_error(errno));
  fs::path temp = target;
  temp.replace_extension("zupass.tmp");

  // The previous copy is refreshed only from a file that still reads as a
  // vault file: a damaged target never replaces a good backup. The common
  // case, the text this process last put there, is told by its digest, read
  // in pieces so the whole file is never held for it.
  std::optional<Result<std::string>> current;
  const auto whole = [&]() -> Result<std::string>& {
    if (!current) current = read_file(target, kMaxVaultFileBytes + 1);
    return *current;
  };
  const bool known = reads_when && digest_vault_file(target) == *reads_when;
  if (known || (whole() && parse_vault_file(*whole()))) {
    // The backup is the current file itself, linked under the backup's name:
    // the target is only ever replaced by a rename, never written in place,
    // so the linked file keeps these bytes. A copy where links fail.
    const fs::path link_tmp = backup.string() + ".tmp";
    ::unlink(link_tmp.c_str());
    bool linked = ::link(target.c_str(), link_tmp.c_str()) == 0;
    if (linked && ::rename(link_tmp.c_str(), backup.c_str()) != 0) {
      ::unlink(link_tmp.c_str());
      linked = false;
    }
    if (!linked && whole())
      (void)write_file_atomic(backup, *whole(), AtomicWriteOptions{.mode = 0600, .temp = link_tmp});
  } else if (whole() || whole().error().os_error() != ENOENT) {
    // A target that is there but does not read as a vault is damage the user
    // may still want: it is kept under its own name, never overwritten.
    ZU_TRY(keep_damaged_file(target));
  }
  AtomicWriteOptions opts{.mode = 0600, .temp = temp, .verify = true};
  return write_file_atomic(target, bytes, opts);
}

}  // namespace zu::pass
