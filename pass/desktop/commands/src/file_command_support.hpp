// What the folder-sync, vault-file, dialog, export and import commands share:
// the way to the runtime, a body's outcome, the record of a vault file to open
// (path, password, recovery key, mode), the paths the file dialogs handed out,
// and reading a whole file whose bytes are wiped after use. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_groups.hpp"
#include "zu/pass/commands/runtime.hpp"
#include "zu/secret.hpp"

namespace zu::pass::commands {

std::shared_ptr<AppState> shared_state_of(const CommandCall& call);
CommandRuntime& command_runtime_of(const CommandCall& call);

// Milliseconds since the Unix epoch, 0 before it.
std::int64_t wall_clock_ms();

// A body's answer: a JSON text to resolve with, or a text to reject with.
struct BodyOutcome {
  bool ok = false;
  std::string text;
  static BodyOutcome value(const json::Value& v) { return {true, json::write(v)}; }
  static BodyOutcome ordered(const json::OrderedValue& v) { return {true, json::write(v)}; }
  static BodyOutcome failure(std::string e) { return {false, std::move(e)}; }
  void answer(const Reply& reply) const {
    if (ok)
      reply.resolve_text(text);
    else
      reply.reject(text);
  }
};

// The vault file to open with its secret: JoinArgs and OpenFileArgs.
struct VaultFileArgs {
  std::string path;
  std::optional<SecretString> password;
  std::optional<SecretString> recovery_key;
  std::optional<std::string> mode;
  void wipe() {
    if (password) password->wipe();
    if (recovery_key) recovery_key->wipe();
  }
};

// From an object (unknown keys ignored) or an array of exactly four elements
// in the order path, password, recoveryKey, mode. `record_name` names the
// record in the length message; without `mode_required` the mode may be null.
ArgResult<VaultFileArgs> read_vault_file_args(const CommandCall& call, std::string_view record_name,
                                              bool mode_required);

// read_vault_file_args for a path a dialog handed out (or, with
// `known_folders`, a folder the program knows); otherwise the call is rejected
// (the argument's text, or kNotPickedText) and none is returned.
std::optional<VaultFileArgs> picked_vault_file_args(const CommandCall& call, std::string_view record_name,
                                                    bool mode_required, bool known_folders = false);

// The file dialogs' answers of this run: a path from the page is used only
// when a dialog returned it. The refusal of any other path is kNotPickedText.
inline constexpr std::string_view kNotPickedText = "not_picked";
void remember_picked_path(const std::string& path);
bool was_picked(std::string_view path);

// Folders the program itself knows are used without a pick: the saved sync
// folder and any app folder the engine named in this run.
void remember_engine_folder(const std::string& path);
bool is_known_folder(AppState& app, std::string_view path);
bool was_picked_or_known(const CommandCall& call, std::string_view path);

// The whole file (at most max_bytes), in wiping memory; none when unreadable.
std::optional<SecretString> read_whole_file(const std::string& path, std::size_t max_bytes);

}  // namespace zu::pass::commands
