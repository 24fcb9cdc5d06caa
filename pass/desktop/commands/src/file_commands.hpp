// The handlers of the folder-sync, vault-file, dialog, export, import and tool
// commands, as the dispatcher's table names them. Each reads its arguments,
// answers its Reply (now or from the runtime) and returns; called on the
// thread that delivers front-end calls.
#pragma once

#include "command_groups.hpp"

namespace zu::pass::commands {

// Folder sync.
void cmd_sync_status(CommandCall& call);
void cmd_sync_set_folder(CommandCall& call);
void cmd_sync_join(CommandCall& call);
void cmd_sync_now(CommandCall& call);
void cmd_sync_stop(CommandCall& call);
void cmd_sync_overwrite_folder(CommandCall& call);

// Other vault files.
void cmd_open_vault_file(CommandCall& call);
void cmd_verify_backup(CommandCall& call);

// Dialogs and exports.
void cmd_pick(CommandCall& call);
void cmd_export_backup(CommandCall& call);
void cmd_export_csv(CommandCall& call);

// Import.
void cmd_import_preview(CommandCall& call);
void cmd_import_commit(CommandCall& call);

// Tools.
void cmd_health(CommandCall& call);
void cmd_password_strength(CommandCall& call);
void cmd_card_info(CommandCall& call);
void cmd_suggest_name(CommandCall& call);
void cmd_open_url(CommandCall& call);

}  // namespace zu::pass::commands
