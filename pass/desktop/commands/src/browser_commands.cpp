// The browser section of the settings and the passkey requests that wait for
// the user: the views and decisions come from the browser channel through the
// services; passkey_delete works on the open vault here.
#include "command_groups.hpp"
#include "vault_frame.hpp"
#include "zu/pass/browser/extension_ids.hpp"
#include "zu/pass/browser/manifests.hpp"
#include "zu/pass/itemtools/item_passkeys.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::pass::commands {

void cmd_browser_pairings(CommandCall& call) {
  AppState& app = state_of(call);
  json::Value out = app.services.browser_pairings(app);
  // Manifests are written only while the integration is on, so switching it
  // off keeps the browsers from starting the host again.
  json::Value hosts = json::Value::array();
  if (app.settings_copy().browser_integration)
    for (const auto& r : browser::install_native_messaging_hosts()) hosts.push_back(browser::host_registration_to_json(r));
  out["hosts"] = std::move(hosts);
  out["chromeId"] = browser::first_chromium_extension_id();
  out["firefoxId"] = browser::kFirefoxAddonId;
  call.reply.resolve(out);
}

void cmd_browser_decide(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(pid, args.text("pid"));
  ZU_ARG(allow, args.boolean("allow"));
  AppState& app = state_of(call);
  app.services.browser_decide(app, std::string(pid), allow);
  call.reply.resolve(nullptr);
}

void cmd_browser_remove(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.text("id"));
  AppState& app = state_of(call);
  if (auto st = app.services.browser_remove(app, std::string(id)); !st) {
    call.reply.reject(st.error().text());
    return;
  }
  call.reply.resolve(nullptr);
}

void cmd_passkey_pending(CommandCall& call) {
  AppState& app = state_of(call);
  call.reply.resolve(app.services.passkey_pending(app));
}

void cmd_passkey_decide(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(rid, args.text("rid"));
  ZU_ARG(allow, args.boolean("allow"));
  ZU_ARG(credential_id, args.opt_text("credentialId"));
  AppState& app = state_of(call);
  std::optional<std::string> chosen;
  if (credential_id) chosen = std::string(*credential_id);
  app.services.passkey_decide(app, std::string(rid), allow, std::move(chosen));
  call.reply.resolve(nullptr);
}

void cmd_passkey_delete(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.text("id"));
  ZU_ARG(credential_id, args.text("credentialId"));
  change_open_item(call, id, [&](UnlockedVault& vault, VaultItem copy, std::int64_t now) -> Answer {
    if (!remove_item_passkey(copy, credential_id)) return std::unexpected(std::string("not_found"));
    put_vault_item(vault, std::move(copy), now);
    return std::string("null");
  });
}

}  // namespace zu::pass::commands
