// The item list and the masked item detail.
#include "vault_frame.hpp"
#include "zu/pass/commands/records.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::pass::commands {

void cmd_list(CommandCall& call) {
  // The lambda takes the vault as non-const, which picks the item_list_json overload that uses the
  // item text cache instead of building each item's texts again.
  read_open_vault(call, [](UnlockedVault& vault) -> Answer { return item_list_json(vault); });
}

void cmd_detail(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.text("id"));
  read_open_item(call, id, [](const UnlockedVault& vault, const VaultItem& item) -> Answer {
    return json::write(item_detail_value(vault, item));
  });
}

}  // namespace zu::pass::commands
