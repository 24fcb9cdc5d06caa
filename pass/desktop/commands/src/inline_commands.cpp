// Small commands answered by the dispatcher itself: the generators, the
// keyring notice, and the overwrite of the sync folder's vault file.
#include <fmt/format.h>

#include "vault_frame.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/records.hpp"
#include "zu/pass/shell/services.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/folder.hpp"
#include "zu/pass/vault/merge.hpp"

namespace zu::pass::commands {
namespace {

std::string generated_json(const SecretString& value, double bits) {
  json::SecretOrderedValue out = json::SecretOrderedValue::object();
  out["value"] = SecretStdString(value.data(), value.size());
  out["bits"] = bits;
  return json::write(out);
}

// Reads `opts` by its record's rules and answers {value, bits}.
template <class Options>
void generate(CommandCall& call, Result<Options> (*read)(const json::Value&),
              SecretString (*make)(const Options&), double (*bits)(const Options&)) {
  Args args = args_of(call);
  ZU_ARG(value, args.value("opts"));
  auto opts = read(value);
  if (!opts) {
    call.reply.reject(args.invalid("opts", opts.error().text()));
    return;
  }
  call.reply.resolve_text(generated_json(make(*opts), bits(*opts)));
}

// A folder file that is about to be overwritten although it could not be
// read as this vault (damaged, or of a newer version written by another
// device) is kept in the data folder first, as the folder sync keeps one.
Status keep_unreadable_copy(const std::filesystem::path& data_dir, const std::filesystem::path& folder_file) {
  auto bytes = read_file(folder_file, kMaxVaultFileBytes + 1);
  if (!bytes) return {};  // nothing readable to keep
  auto name = fmt::format("damaged-{}.zupass", now_unix_ms());
  return with_context(write_file_atomic(data_dir / name, *bytes),
                      "keeping a copy of the folder's vault file");
}

}  // namespace

void cmd_remember_trouble(CommandCall& call) {
  AppState& app = state_of(call);
  const bool trouble = app.keyring_trouble.load() && remembered_device_present(app);
  call.reply.resolve_text(trouble ? "true" : "false");
}

void cmd_generate_password(CommandCall& call) {
  generate(call, password_options_from_value, make_password_from_options, password_strength_bits);
}

void cmd_generate_passphrase(CommandCall& call) {
  generate(call, passphrase_options_from_value, make_passphrase_from_options, passphrase_strength_bits);
}

void cmd_sync_overwrite_folder(CommandCall& call) {
  AppState& app = state_of(call);
  std::optional<std::string> folder;
  {
    std::lock_guard lock(app.settings_mutex);
    folder = app.settings.sync_folder;
  }
  if (!folder) {
    call.reply.reject("off");
    return;
  }
  const std::filesystem::path dir(*folder);
  read_open_vault(call, [&](UnlockedVault& vault) -> Answer {
    VaultProbe probe = probe_vault_file(dir);
    if (const auto* file = std::get_if<VaultFile>(&probe); file && file->vault_id != vault.vault_id)
      return std::unexpected(std::string("different_vault"));
    if (const auto* problem = std::get_if<VaultFileProblem>(&probe);
        problem && (problem->kind == VaultFileProblem::Kind::Damaged ||
                    problem->kind == VaultFileProblem::Kind::NewerVersion)) {
      if (auto kept = keep_unreadable_copy(app.data_dir, dir / kMainVaultName); !kept)
        return std::unexpected(kept.error().text());
    }
    std::string text = serialize_sealed_vault(vault, now_unix_ms());
    if (auto written = write_vault_file_atomic(dir, kMainVaultName, text); !written)
      return std::unexpected(written.error().text());
    return std::string("null");
  });
}

}  // namespace zu::pass::commands
