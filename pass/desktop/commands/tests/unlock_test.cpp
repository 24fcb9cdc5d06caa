// The unlock, create and password commands through the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.hpp"
#include "zu/clock.hpp"
#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/shell/watchers.hpp"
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
  const std::string confirm = json::write(json::Value{{"key", fresh.value()}});
  ASSERT_EQ(h.call_json("confirm_recovery_key", confirm).text, "null");
  // Confirmed once: the same key is no longer waiting.
  EXPECT_EQ(h.call_json("confirm_recovery_key", confirm).text, "not_pending");
  h.call("lock");
  // The old key no longer opens the saved file; the new one does.
  EXPECT_EQ(h.call_json("unlock_recovery", json::write(json::Value{{"key", created.value()}})).text, R"("wrong")");
  EXPECT_EQ(h.call_json("unlock_recovery", json::write(json::Value{{"key", fresh.value()}})).text, R"("ok")");
}

// A new recovery key replaces the old one only once the user confirms it was
// saved: until then, and after a dialog closed without it, the old key opens
// the vault; a key shown before another, or before a lock, cannot be confirmed.
TEST(UnlockCommands, NewRecoveryKeyTakesEffectOnlyWhenConfirmed) {
  CommandHarness h;
  auto created = h.call_json("create_vault", R"({"password":"X-password"})");
  ASSERT_TRUE(created.resolved);
  const auto unlock_with = [&](const json::Value& key) {
    h.call("lock");
    return h.call_json("unlock_recovery", json::write(json::Value{{"key", key}})).text;
  };
  const auto confirm = [&](const json::Value& key) {
    return h.call_json("confirm_recovery_key", json::write(json::Value{{"key", key}})).text;
  };
  const std::string saved = read_file(h.dir / "vault.zupass", 1 << 26).value();
  auto shown = h.call_json("new_recovery_key", R"({"password":"X-password"})");
  ASSERT_TRUE(shown.resolved) << shown.text;
  // Shown, not confirmed: nothing written, the old key still works.
  EXPECT_EQ(read_file(h.dir / "vault.zupass", 1 << 26).value(), saved);
  EXPECT_EQ(unlock_with(created.value()), R"("ok")");
  // The lock dropped the key that was shown.
  EXPECT_EQ(confirm(shown.value()), "not_pending");
  EXPECT_EQ(unlock_with(shown.value()), R"("wrong")");

  EXPECT_EQ(unlock_with(created.value()), R"("ok")");
  auto first = h.call_json("new_recovery_key", R"({"password":"X-password"})");
  auto second = h.call_json("new_recovery_key", R"({"password":"X-password"})");
  ASSERT_TRUE(first.resolved && second.resolved);
  EXPECT_EQ(confirm(first.value()), "not_pending");
  EXPECT_EQ(confirm("ABCD"), "not_pending");
  EXPECT_EQ(confirm(second.value()), "null");
  EXPECT_EQ(unlock_with(created.value()), R"("wrong")");
  EXPECT_EQ(unlock_with(first.value()), R"("wrong")");
  EXPECT_EQ(unlock_with(second.value()), R"("ok")");
  h.call("lock");
  EXPECT_EQ(confirm(second.value()), "locked");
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

// Damage is never taken for a wrong password, and a damaged main file is never
// overwritten: its previous copy is offered, and opened only when asked for,
// with the damaged bytes kept aside.
enum class Damage { Index, Item, Truncated };

std::string damaged_copy(const std::string& good, Damage d) {
  if (d == Damage::Truncated) return good.substr(0, good.size() / 2);
  VaultFile f = parse_vault_file(good).value();
  std::string& b64 = d == Damage::Index ? f.index.ct : f.items.at(0).ct;
  auto bytes = base64_decode(b64).value();
  bytes[bytes.size() / 2] ^= 0x01;
  b64 = base64_encode(bytes);
  return serialize_vault_file(f);
}

TEST(UnlockCommands, DamageIsToldApartAndKept) {
  struct Case {
    const char* what;
    Damage damage;
    bool keep_prev;        // a good previous copy beside it
    const char* password;  // X-password is the right one
    const char* expect;
  } const cases[] = {
      {"index damaged, no copy", Damage::Index, false, "X-password", "corrupted"},
      {"item damaged, no copy", Damage::Item, false, "X-password", "corrupted"},
      {"truncated, no copy", Damage::Truncated, false, "X-password", "corrupted"},
      {"index damaged, good copy", Damage::Index, true, "X-password", "corruptedPrevious"},
      {"item damaged, good copy", Damage::Item, true, "X-password", "corruptedPrevious"},
      {"truncated, good copy", Damage::Truncated, true, "X-password", "corruptedPrevious"},
      {"index damaged, wrong password", Damage::Index, true, "not it", "wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandHarness h;
    ASSERT_TRUE(h.call_json("create_vault", R"({"password":"X-password"})").resolved);
    ASSERT_TRUE(h.call_json("save_item", R"({"item":{"id":"i1","type":"note","name":"Kept","notes":"n"}})").resolved);
    const std::string listed = h.call("list").text;
    h.call("lock");
    const std::string good = read_file(h.dir / "vault.zupass", 1 << 26).value();
    const std::string damaged = damaged_copy(good, c.damage);
    std::filesystem::remove(h.dir / "vault.zupass.prev");
    if (c.keep_prev) h.dir.write("vault.zupass.prev", good, 0600);
    h.dir.write("vault.zupass", damaged, 0600);

    const std::string asked = json::write(json::Value{{"password", c.password}});
    EXPECT_EQ(h.call_json("unlock", asked).text, std::string("\"") + c.expect + "\"");
    EXPECT_EQ(info(h)["failures"].get<int>(), std::string(c.expect) == "wrong" ? 1 : 0);
    EXPECT_FALSE(info(h)["unlocked"].get<bool>());
    // Nothing was written: the damaged file is as it was.
    EXPECT_EQ(read_file(h.dir / "vault.zupass", 1 << 26).value(), damaged);
    if (std::string(c.expect) != "corruptedPrevious") continue;

    // Asked for: the copy opens, the damaged file is kept under its own name,
    // and saves neither overwrite it nor replace the good copy with it.
    const std::string previous = json::write(json::Value{{"password", c.password}, {"previous", true}});
    EXPECT_EQ(h.call_json("unlock", previous).text, R"("ok")");
    EXPECT_EQ(h.call("list").text, listed);
    EXPECT_EQ(read_file(h.dir / "vault.zupass.damaged", 1 << 26).value(), damaged);
    ASSERT_TRUE(h.call_json("save_item", R"({"item":{"id":"i2","type":"note","name":"New","notes":"n"}})").resolved);
    EXPECT_EQ(read_file(h.dir / "vault.zupass.damaged", 1 << 26).value(), damaged);
    EXPECT_TRUE(parse_vault_file(read_file(h.dir / "vault.zupass.prev", 1 << 26).value()));
    h.call("lock");
    EXPECT_EQ(h.call_json("unlock", R"({"password":"X-password"})").text, R"("ok")");
  }
}

// A recovery key that opens its slot is right: what fails after it is damage.
TEST(UnlockCommands, DamageAfterTheRecoveryKeyIsNotAWrongKey) {
  CommandHarness h;
  auto created = h.call_json("create_vault", R"({"password":"X-password"})");
  ASSERT_TRUE(created.resolved);
  h.call("lock");
  VaultFile f = parse_vault_file(read_file(h.dir / "vault.zupass", 1 << 26).value()).value();
  f.index.ct = f.index.ct.substr(0, f.index.ct.size() - 8) + "AAAAAAA=";
  h.dir.write("vault.zupass", serialize_vault_file(f), 0600);
  std::filesystem::remove(h.dir / "vault.zupass.prev");
  EXPECT_EQ(h.call_json("unlock_recovery", json::write(json::Value{{"key", created.value()}})).text, R"("corrupted")");
  EXPECT_EQ(info(h)["failures"].get<int>(), 0);
}

// The idle watcher, running all the time against a vault last used long ago,
// never locks the vault that an unlock has just opened: the opening is
// activity from the moment the vault is in place.
TEST(UnlockCommands, TheIdleWatcherNeverLocksAFreshUnlock) {
  CommandHarness h;
  ASSERT_TRUE(h.call_json("create_vault", R"({"password":"X-password"})").resolved);
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.autolock_min = 1;
  }
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop.load()) {
      std::int64_t prev = std::max<std::int64_t>(0, now_ms());
      inactivity_cycle(*h.state, prev);
    }
  });
  int relocked = 0;
  for (int i = 0; i < 24; ++i) {
    h.call("lock");
    h.state->last_activity_ms = 1;  // idle since long before this unlock
    ASSERT_EQ(h.call_json("unlock", R"({"password":"X-password"})").text, R"("ok")");
    if (!h.state->vault_open()) ++relocked;
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(relocked, 0);
}

TEST(UnlockCommands, ActivityStampsTheTime) {
  CommandHarness h;
  h.state->last_activity_ms = 1;
  EXPECT_EQ(h.call("activity").text, "null");
  EXPECT_GT(h.state->last_activity_ms.load(), 1);
}

}  // namespace
}  // namespace zu::pass
