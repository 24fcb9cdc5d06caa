// The unlock, create and password commands through the dispatcher.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {
namespace {

using test::CommandHarness;

json::Value info(CommandHarness& h) { return h.call("app_info").value(); }

TEST(UnlockCommands, Scenario) {
  CommandHarness h;
  EXPECT_EQ(h.call_json("unlock", R"({"password":"X-password"})").text, R"("noVault")");

  auto created = h.call_json("create_vault", R"({"password":"X-password","remember":null})");
  ASSERT_TRUE(created.resolved) << created.text;
  const std::string key = created.value().get<std::string>();
  EXPECT_EQ(key.size(), 39u);
  EXPECT_TRUE(info(h)["unlocked"].get<bool>());
  EXPECT_TRUE(std::filesystem::exists(h.dir / "vault.zupass"));
  ASSERT_TRUE(h.call_json("save_item", R"({"item":{"id":"i1","type":"note","name":"Kept","notes":"n"}})").resolved);
  const std::string listed = h.call("list").text;

  // A second create keeps the vault unless asked to replace it.
  auto again = h.call_json("create_vault", R"({"password":"other"})");
  EXPECT_FALSE(again.resolved);
  EXPECT_EQ(again.text, "vault_exists");

  EXPECT_EQ(h.call("lock").text, "null");
  EXPECT_FALSE(info(h)["unlocked"].get<bool>());
  EXPECT_EQ(h.call_json("unlock", R"({"password":"wrong 1"})").text, R"("wrong")");
  EXPECT_EQ(h.call_json("unlock", R"({"password":"wrong 2"})").text, R"("wrong")");
  EXPECT_EQ(h.call_json("unlock_recovery", R"({"key":"not a key"})").text, "bad_format");
  EXPECT_EQ(info(h)["failures"].get<int>(), 2);
  // A well-formed key of another vault.
  std::string other = key;
  other[0] = other[0] == 'A' ? 'C' : 'A';
  auto wrong_key = h.call_json("unlock_recovery", json::write(json::Value{{"key", other}}));
  EXPECT_TRUE(wrong_key.text == R"("wrong")" || wrong_key.text == "bad_format") << wrong_key.text;
  if (wrong_key.text == "bad_format") {
    EXPECT_EQ(h.call_json("unlock", R"({"password":"wrong 3"})").text, R"("wrong")");
  }
  auto i = info(h);
  EXPECT_EQ(i["failures"].get<int>(), 3);
  EXPECT_TRUE(i["hasVault"].get<bool>());

  auto rec = h.call_json("unlock_recovery", json::write(json::Value{{"key", key}}));
  EXPECT_EQ(rec.text, R"("ok")");
  i = info(h);
  EXPECT_TRUE(i["mustChangePassword"].get<bool>());
  EXPECT_EQ(i["failures"].get<int>(), 0);

  auto changed = h.call_json("change_password", R"({"old":null,"new":"Y-password"})");
  EXPECT_EQ(changed.text, "null");
  EXPECT_FALSE(info(h)["mustChangePassword"].get<bool>());
  EXPECT_EQ(h.call("lock").text, "null");
  EXPECT_EQ(h.call_json("unlock", R"({"password":"X-password"})").text, R"("wrong")");
  EXPECT_EQ(h.call_json("unlock", R"({"password":"Y-password"})").text, R"("ok")");
  EXPECT_EQ(h.call("list").text, listed);

  // A vault written here opens in the vault core's reader.
  auto bytes = read_file(h.dir / "vault.zupass", 1 << 26);
  ASSERT_TRUE(bytes);
  auto file = parse_vault_file(*bytes);
  ASSERT_TRUE(file);
  EXPECT_TRUE(unlock_with_password(*file, "Y-password", "d", "n"));
  EXPECT_EQ(file->version, 2);

  auto events = h.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "unlocked"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "locked"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "vault-changed"), 2);
}

TEST(UnlockCommands, ChangePasswordAndNewRecoveryKeyChecks) {
  CommandHarness h;
  EXPECT_EQ(h.call_json("change_password", R"({"old":"a","new":"b"})").text, "wrong");
  EXPECT_EQ(h.call_json("new_recovery_key", R"({"password":"a"})").text, "locked");
  auto created = h.call_json("create_vault", R"({"password":"X-password"})");
  ASSERT_TRUE(created.resolved);
  EXPECT_EQ(h.call_json("change_password", R"({"old":"nope","new":"b"})").text, "wrong");
  EXPECT_EQ(h.call_json("new_recovery_key", R"({"password":"nope"})").text, "wrong");
  auto fresh = h.call_json("new_recovery_key", R"({"password":"X-password"})");
  ASSERT_TRUE(fresh.resolved) << fresh.text;
  EXPECT_EQ(fresh.value().get<std::string>().size(), 39u);
  h.call("lock");
  // The old key no longer opens the saved file; the new one does.
  EXPECT_EQ(h.call_json("unlock_recovery", json::write(json::Value{{"key", created.value()}})).text, R"("wrong")");
  EXPECT_EQ(h.call_json("unlock_recovery", json::write(json::Value{{"key", fresh.value()}})).text, R"("ok")");
}

TEST(UnlockCommands, CorruptedAndNewerFiles) {
  CommandHarness h;
  h.dir.write("vault.zupass", "{", 0600);
  EXPECT_EQ(h.call_json("unlock", R"({"password":"x"})").text, R"("corrupted")");
  ASSERT_TRUE(h.call_json("create_vault", R"({"password":"X-password","replace":true})").resolved);
  h.call("lock");
  std::string text = read_file(h.dir / "vault.zupass", 1 << 26).value();
  // Even with a good previous copy beside it.
  h.dir.write("vault.zupass.prev", text, 0600);
  text.replace(text.find("\"version\":2"), 11, "\"version\":3");
  h.dir.write("vault.zupass", text, 0600);
  EXPECT_EQ(h.call_json("unlock", R"({"password":"X-password"})").text, R"("newerVersion")");
  EXPECT_EQ(info(h)["failures"].get<int>(), 0);
  // Replacing is asked for explicitly; a failed save leaves no vault open.
  std::filesystem::remove(h.dir / "vault.zupass");
  std::filesystem::remove(h.dir / "vault.zupass.prev");
  h.dir.write("vault.zupass.tmp/x", "a folder in the temporary file's place", 0600);
  auto r = h.call_json("create_vault", R"({"password":"X-password","replace":true})");
  EXPECT_FALSE(r.resolved) << r.text;
  EXPECT_FALSE(info(h)["unlocked"].get<bool>());
}

TEST(UnlockCommands, ActivityStampsTheTime) {
  CommandHarness h;
  h.state->last_activity_ms = 1;
  EXPECT_EQ(h.call("activity").text, "null");
  EXPECT_GT(h.state->last_activity_ms.load(), 1);
}

}  // namespace
}  // namespace zu::pass
