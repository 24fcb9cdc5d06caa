// The handlers of the command groups, one file per group, as the dispatcher's
// table names them. Each reads its arguments, answers its Reply (now or from
// the runtime) and returns; called on the thread that delivers front-end calls.
#pragma once

#include <string_view>

#include "zu/pass/commands/args.hpp"
#include "zu/pass/commands/dispatcher.hpp"
#include "zu/pass/shell/app_state.hpp"

namespace zu::pass::commands {

using Handler = void (*)(CommandCall&);

// Unwraps an argument or rejects the call with its text and returns.
#define ZU_ARG(var, expr)                         \
  auto var##_arg_ = (expr);                       \
  if (!var##_arg_) {                              \
    call.reply.reject(var##_arg_.error());        \
    return;                                       \
  }                                               \
  auto var = std::move(*var##_arg_)

inline Args args_of(const CommandCall& call) { return Args(call.name, call.payload); }

// The state the call reaches; its absence is a programming error.
AppState& state_of(const CommandCall& call);

// Session and unlock group.
void cmd_lock(CommandCall& call);
void cmd_app_info(CommandCall& call);
void cmd_unlock(CommandCall& call);
void cmd_unlock_recovery(CommandCall& call);
void cmd_create_vault(CommandCall& call);
void cmd_change_password(CommandCall& call);
void cmd_new_recovery_key(CommandCall& call);
void cmd_confirm_recovery_key(CommandCall& call);
void cmd_remember_set(CommandCall& call);
void cmd_auto_unlock(CommandCall& call);
void cmd_activity(CommandCall& call);

// Item and folder editing.
void cmd_item_for_edit(CommandCall& call);
void cmd_move_to_folder(CommandCall& call);
void cmd_save_item(CommandCall& call);
void cmd_delete_item(CommandCall& call);
void cmd_duplicate_item(CommandCall& call);
void cmd_set_favorite(CommandCall& call);
void cmd_folder_save(CommandCall& call);
void cmd_folder_delete(CommandCall& call);
void cmd_folder_reorder(CommandCall& call);

// Item list and detail.
void cmd_list(CommandCall& call);
void cmd_detail(CommandCall& call);

// Field access, clipboard and codes.
void cmd_copy_text(CommandCall& call);
void cmd_totp_check(CommandCall& call);
void cmd_copy(CommandCall& call);
void cmd_reveal(CommandCall& call);
void cmd_clear_clipboard(CommandCall& call);
void cmd_totp_now(CommandCall& call);
void cmd_totp_all(CommandCall& call);

// Generators, the keyring notice and the sync folder's overwrite.
void cmd_remember_trouble(CommandCall& call);

// Update group.
void cmd_update_state(CommandCall& call);
void cmd_update_check(CommandCall& call);
void cmd_update_install(CommandCall& call);
void cmd_update_page(CommandCall& call);
void cmd_update_reveal(CommandCall& call);
void cmd_update_manual(CommandCall& call);

// Engine panel and pairing group.
void cmd_engine_state(CommandCall& call);
void cmd_engine_install(CommandCall& call);
void cmd_engine_use(CommandCall& call);
void cmd_engine_update_install(CommandCall& call);
void cmd_engine_remove_device(CommandCall& call);
void cmd_engine_pair_start(CommandCall& call);
void cmd_engine_pair_status(CommandCall& call);
void cmd_engine_pair_join(CommandCall& call);
void cmd_engine_pair_cancel(CommandCall& call);
void cmd_generate_password(CommandCall& call);
void cmd_generate_passphrase(CommandCall& call);

// Settings.
void cmd_settings_set(CommandCall& call);

// Browser and passkey group.
void cmd_browser_pairings(CommandCall& call);
void cmd_browser_decide(CommandCall& call);
void cmd_browser_remove(CommandCall& call);
void cmd_passkey_pending(CommandCall& call);
void cmd_passkey_decide(CommandCall& call);
void cmd_passkey_delete(CommandCall& call);

}  // namespace zu::pass::commands
