// Field access, the clipboard and one-time codes: one secret at a time to the
// front end, never a list of them.
#include "vault_frame.hpp"
#include "zu/pass/commands/records.hpp"
#include "zu/pass/shell/clipboard.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::pass::commands {
namespace {

std::uint32_t clipboard_secs(AppState& app) {
  std::lock_guard lock(app.settings_mutex);
  return app.settings.clipboard_secs;
}

// Copies a secret with the configured clearing delay, no lock held; answers
// with the delay or the clipboard's error text.
void copy_secret(CommandCall& call, SecretString text) {
  const std::uint32_t delay = clipboard_secs(state_of(call));
  if (auto st = copy_to_clipboard(std::move(text), delay); !st) {
    call.reply.reject(st.error().text());
    return;
  }
  call.reply.resolve_text(std::to_string(delay));
}

// The stored field under the session lock, or the code the call is refused with.
std::expected<SecretString, std::string> field_of(AppState& app, std::string_view id, std::string_view path) {
  std::lock_guard lock(app.session_mutex);
  if (!app.session.unlocked()) return std::unexpected(std::string("locked"));
  const VaultItem* item = find_vault_item(*app.session.vault, id);
  if (!item) return std::unexpected(std::string("not_found"));
  auto value = item_field_value(*item, path, now_unix_ms());
  if (!value) return std::unexpected(std::string("no_field"));
  return std::move(*value);
}

// The field that a reveal or copy names by `id` and `path`; none when the
// call was rejected.
std::optional<SecretString> requested_field(CommandCall& call) {
  Args args = args_of(call);
  auto id = args.text("id");
  auto path = id ? args.text("path") : ArgResult<std::string>();
  if (!id || !path) {
    call.reply.reject(!id ? id.error() : path.error());
    return std::nullopt;
  }
  auto value = field_of(state_of(call), *id, *path);
  if (!value) {
    call.reply.reject(value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace

void cmd_copy_text(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(text, args.secret("text"));
  ZU_ARG(secret, args.boolean("secret"));
  if (secret) {
    copy_secret(call, std::move(text));
    return;
  }
  if (auto st = copy_plain_text(text.view()); !st) {
    call.reply.reject(st.error().text());
    return;
  }
  call.reply.resolve_text("0");
}

void cmd_totp_check(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(text, args.secret("text"));
  auto params = parse_otp_uri(text.view());
  text.wipe();
  if (!params) {
    call.reply.resolve_text(R"({"ok":false})");
    return;
  }
  json::SecretValue out = json::SecretValue::object();
  SecretString code = totp_code_at_millis(*params, now_unix_ms());
  out["ok"] = true;
  out["issuer"] = SecretStdString(params->issuer.data(), params->issuer.size());
  out["account"] = SecretStdString(params->account.data(), params->account.size());
  out["code"] = SecretStdString(code.data(), code.size());
  call.reply.resolve_text(json::write(out));
}

void cmd_reveal(CommandCall& call) {
  if (auto value = requested_field(call)) call.reply.resolve_text(json_text(value->view()));
}

void cmd_copy(CommandCall& call) {
  if (auto value = requested_field(call)) copy_secret(call, std::move(*value));
}

void cmd_clear_clipboard(CommandCall& call) {
  clear_clipboard_now();
  call.reply.resolve(nullptr);
}

void cmd_totp_now(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(id, args.text("id"));
  read_open_item(call, id, [](const UnlockedVault&, const VaultItem& item) -> Answer {
    auto params = item.login ? parse_otp_uri(item.login->totp.view()) : std::nullopt;
    if (!params) return std::unexpected(std::string("no_totp"));
    return json::write(totp_code_value(*params, now_unix_ms() / 1000));
  });
}

void cmd_totp_all(CommandCall& call) {
  read_open_vault(call, [](const UnlockedVault& vault) -> Answer {
    return totp_all_json(vault, now_unix_ms());
  });
}

}  // namespace zu::pass::commands
