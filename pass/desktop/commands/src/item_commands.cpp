// Item and folder editing: the editor's record, saves with password history,
// deletes, duplicates, favourites, moves and the folder list.
#include <algorithm>

#include "vault_frame.hpp"
#include "zu/pass/commands/records.hpp"
#include "zu/pass/records/item_utils.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/unicode.hpp"

namespace zu::pass::commands {
namespace {

// Stores the item and wipes the plain copy that put_vault_item hands back.
std::string put_item(UnlockedVault& vault, VaultItem item, std::int64_t now) {
  // The id is copied out before the wipe, because `stored` must not be read after it.
  VaultItem stored = put_vault_item(vault, std::move(item), now);
  std::string id = stored.id;
  zeroize_item(stored);
  return id;
}

}  // namespace

void cmd_item_for_edit(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.text("id"));
  // The open item arrives as const, so the passkey is removed from a copy and the vault keeps its
  // own. That copy is wiped once its text has been taken.
  read_open_item(call, id, [](const UnlockedVault&, const VaultItem& item) -> Answer {
    // The passkeys stay out of the editor; a save puts them back.
    VaultItem copy = item;
    copy.extra.erase("passkey");
    SecretString text = serialize_vault_item(copy);
    zeroize_item(copy);
    return std::string(text.view());
  });
}

void cmd_move_to_folder(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(ids, args.texts("ids"));
  ZU_ARG(folder_id, args.opt_text("folderId"));
  change_open_vault(call, [&](UnlockedVault& vault, std::int64_t now) -> Answer {
    // Changed copies are gathered first and stored in a single put_vault_items call, so the vault
    // is not altered while the loop still looks items up in it.
    std::vector<VaultItem> moved;
    for (const auto& id : ids) {
      const VaultItem* item = find_vault_item(vault, id);
      // An id that is no longer in the vault is skipped; the rest still move and the answer is
      // still null.
      if (!item) continue;
      VaultItem copy = *item;
      // Without a folderId the optional is empty, which takes the item out of its folder.
      copy.folder_id = folder_id;
      copy.modified = now_unix_ms();
      moved.push_back(std::move(copy));
    }
    put_vault_items(vault, std::move(moved), now);
    return std::string("null");
  });
}

void cmd_save_item(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(value, args.value("item"));
  // The record is parsed before the vault is touched, so a malformed one is rejected with no
  // change made.
  auto read = vault_item_from_json_value(value);
  if (!read) {
    call.reply.reject(args.invalid("item", read.error().text()));
    return;
  }
  VaultItem item = std::move(*read);
  change_open_vault(call, [&](UnlockedVault& vault, std::int64_t now) -> Answer {
    // An empty id means a new item: it gets a fresh id, `stored` is then null, and there are no
    // members to carry over.
    if (item.id.empty()) item.id = new_uuid_v4_string();
    const VaultItem* stored = find_vault_item(vault, item.id);
    // Members the editor never saw (passkeys, keys of other versions) survive.
    if (stored)
      for (const auto& [key, v] : stored->extra)
        if (item.extra.find(key) == item.extra.end()) item.extra.emplace(key, v);
    // `stored` points into the vault, so the history must be built from the old version before
    // put_item replaces it.
    item = apply_password_history(std::move(item), stored, now);
    return json_text(put_item(vault, std::move(item), now));
  });
  // The lambda holds `item` by reference, so if the body never ran or returned early, the plain
  // secrets are still here and are wiped now.
  zeroize_item(item);
}

void cmd_delete_item(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.text("id"));
  // The result of the delete is ignored, so the answer is null whether or not the id was found.
  change_open_vault(call, [&](UnlockedVault& vault, std::int64_t now) -> Answer {
    (void)delete_vault_item(vault, id, now);
    return std::string("null");
  });
}

void cmd_duplicate_item(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.text("id"));
  ZU_ARG(suffix, args.text("suffix"));
  change_open_item(call, id, [&](UnlockedVault& vault, VaultItem copy, std::int64_t now) -> Answer {
    // The new id must be set before storing; under the old one the copy would take the place of
    // the original.
    copy.id = new_uuid_v4_string();
    // A space separates name and suffix: "Mail" with the suffix "copy" becomes "Mail copy".
    copy.name.push_back(' ');
    copy.name.append(suffix.data(), suffix.size());
    // A duplicate is never a conflict copy and never carries passkeys.
    copy.extra.erase("conflictOf");
    copy.extra.erase("passkey");
    return json_text(put_item(vault, std::move(copy), now));
  });
}

void cmd_set_favorite(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.text("id"));
  ZU_ARG(favorite, args.boolean("favorite"));
  change_open_item(call, id, [&](UnlockedVault& vault, VaultItem copy, std::int64_t now) -> Answer {
    copy.favorite = favorite;
    put_item(vault, std::move(copy), now);
    return std::string("null");
  });
}

void cmd_folder_save(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.opt_text("id"));
  ZU_ARG(name, args.text("name"));
  const std::string trimmed(unicode_trim(name));
  change_open_vault(call, [&](UnlockedVault& vault, std::int64_t now) -> Answer {
    const auto& folders = vault.index.folders;
    std::string folder_id;
    std::int64_t pos = 0;
    if (!id) {
      folder_id = new_uuid_v4_string();
      if (!folders.empty()) {
        // A new folder goes after the highest position: 0, 1 and 4 give 5, and the first folder
        // gets 0. Starting from a real entry instead of zero keeps this right for negative
        // positions too, so -3 alone gives -2. At INT64_MAX the position is reused, since adding
        // one would overflow.
        std::int64_t last = folders.begin()->second.pos;
        for (const auto& [fid, f] : folders) last = std::max(last, f.pos);
        pos = last == INT64_MAX ? last : last + 1;
      }
    } else {
      folder_id = *id;
      // Saving an existing folder keeps its place in the list; an id not found there is saved at
      // position 0.
      if (auto it = folders.find(folder_id); it != folders.end()) pos = it->second.pos;
    }
    save_folder(vault, folder_id, trimmed, pos, now);
    return json_text(folder_id);
  });
}

void cmd_folder_delete(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.text("id"));
  change_open_vault(call, [&](UnlockedVault& vault, std::int64_t now) -> Answer {
    delete_folder(vault, id, now);
    return std::string("null");
  });
}

void cmd_folder_reorder(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(ids, args.texts("ids"));
  change_open_vault(call, [&](UnlockedVault& vault, std::int64_t now) -> Answer {
    // The ids are passed on in the order received, without filtering.
    reorder_folders(vault, ids, now);
    return std::string("null");
  });
}

}  // namespace zu::pass::commands
