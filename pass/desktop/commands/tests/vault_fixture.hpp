// Test support for the commands that work on vault files and folders: a vault
// with cheap key derivation opened in a harness, items added as an edit
// command would, the file dialog answered by the test, and waiting for a
// condition with the suite's deadline. Test thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/dialogs.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/vault/crypto.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/recovery.hpp"
#include "zu/random.hpp"
#include "zu/testing/executor.hpp"

namespace zu::test {

inline constexpr std::string_view kPassword = "correct horse battery";

// Creates and opens a vault with a cheap key derivation and saves it in the
// harness's data folder; the recovery key text.
inline std::string open_new_vault(CommandHarness& h, std::string_view password = kPassword) {
  SecretBytes secret = random_secret(pass::kRecoverySecretLen);
  std::lock_guard lock(h.state->session_mutex);
  auto& s = h.state->session;
  auto v = pass::create_vault_file(password, pass::new_kdf_params(8192, 1, 1), pass::ByteSpan(secret), s.device_id,
                                   s.device_name, pass::now_unix_ms());
  EXPECT_TRUE(v);
  EXPECT_TRUE(pass::replace_open_vault(s, std::move(*v)));
  return std::string(pass::format_recovery_key(secret).view());
}

inline pass::VaultItem login_item(std::string id, std::string name, std::string password = "pw",
                                  std::optional<std::string> folder = std::nullopt) {
  pass::VaultItem item;
  item.id = std::move(id);
  item.type = pass::ItemType::Login;
  item.name = SecretString(name);
  item.folder_id = std::move(folder);
  item.login.emplace();
  item.login->username = SecretString("user");
  item.login->password = SecretString(password);
  return item;
}

// Stores the item as an edit command would (save, then the change notice).
// Without `save` only the open vault changes, so quick edits stay quick.
inline void edit(CommandHarness& h, pass::VaultItem item, bool notify = true, bool save = true) {
  {
    std::lock_guard lock(h.state->session_mutex);
    pass::put_vault_item(*h.state->session.vault, std::move(item), pass::now_unix_ms());
    if (save) {
      ASSERT_TRUE(pass::save_vault_in_data_dir(h.state->session));
    }
  }
  if (notify) pass::emit_vault_changed(*h.state);
}

inline std::size_t item_count(CommandHarness& h) {
  std::lock_guard lock(h.state->session_mutex);
  return h.state->session.vault ? h.state->session.vault->items.size() : 0;
}

inline bool has_item(CommandHarness& h, std::string_view id) {
  std::lock_guard lock(h.state->session_mutex);
  return h.state->session.vault && h.state->session.vault->items.contains(id);
}

// The dialog answers with `path`; `pick` then hands it out as chosen.
inline Answer pick(CommandHarness& h, std::string kind, const std::filesystem::path& path) {
  pass::set_file_dialog_runner([path](const pass::PickDialog&) { return std::optional<std::string>(path.string()); });
  Answer a = h.call("pick", json::Value{{"kind", kind}});
  pass::set_file_dialog_runner({});
  return a;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return zu::testing::eventually(done, limit, std::chrono::milliseconds(20));
}

inline std::string file_bytes(const std::filesystem::path& p) {
  auto r = read_file(p, 1 << 27);
  return r ? *r : std::string();
}

}  // namespace zu::test
