// The frames shared by the commands that read or change the open vault: the
// session lock held for the read or for the change and its save, "locked"
// without an open vault, and the vault-changed notice only after the lock is
// released. Called on the thread that delivers front-end calls.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include "command_groups.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass::commands {

// A reply's JSON text, or the text the call is rejected with.
using Answer = std::expected<std::string, std::string>;

inline std::string json_text(std::string_view s) {
  std::string out;
  json::write_string_to(out, s);
  return out;
}

// Runs `read(vault)` under the session lock and answers with its result;
// "locked" without an open vault. Nothing is saved or announced (a reader
// may still seal the index for a file it writes elsewhere).
template <class F>
void read_open_vault(CommandCall& call, F&& read) {
  AppState& app = state_of(call);
  Answer answer;
  {
    std::lock_guard lock(app.session_mutex);
    if (!app.session.unlocked())
      answer = std::unexpected(std::string("locked"));
    else
      answer = read(*app.session.vault);
  }
  if (answer)
    call.reply.resolve_text(std::move(*answer));
  else
    call.reply.reject(answer.error());
}

// Runs `change(vault, now)` under the session lock, then saves the data-folder
// file before the lock is let go; announces the change and answers after. A
// change that fails saves nothing; a failed save keeps the change in memory.
template <class F>
void change_open_vault(CommandCall& call, F&& change) {
  AppState& app = state_of(call);
  Answer answer;
  {
    std::lock_guard lock(app.session_mutex);
    if (!app.session.unlocked()) {
      answer = std::unexpected(std::string("locked"));
    } else {
      answer = change(*app.session.vault, now_unix_ms());
      if (answer) {
        auto saved = save_vault_in_data_dir(app.session);
        if (!saved) answer = std::unexpected(saved.error().text());
      }
    }
  }
  if (!answer) {
    call.reply.reject(answer.error());
    return;
  }
  emit_vault_changed(app);
  call.reply.resolve_text(std::move(*answer));
}

// read_open_vault for one item: "not_found" when the vault has no item `id`.
template <class F>
void read_open_item(CommandCall& call, std::string_view id, F&& read) {
  read_open_vault(call, [&](const UnlockedVault& vault) -> Answer {
    const VaultItem* item = find_vault_item(vault, id);
    if (!item) return std::unexpected(std::string("not_found"));
    return read(vault, *item);
  });
}

// change_open_vault for one item: "not_found", and nothing saved, when the
// vault has no item `id`; `change` gets a copy of the item to store.
template <class F>
void change_open_item(CommandCall& call, std::string_view id, F&& change) {
  change_open_vault(call, [&](UnlockedVault& vault, std::int64_t now) -> Answer {
    const VaultItem* item = find_vault_item(vault, id);
    if (!item) return std::unexpected(std::string("not_found"));
    return change(vault, VaultItem(*item), now);
  });
}

}  // namespace zu::pass::commands
