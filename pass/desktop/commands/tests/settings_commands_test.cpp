// The settings command and the small commands answered by the dispatcher,
// through the harness: the settings file on disk, the sync folder's file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/settings_command.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/testing/env.hpp"

namespace zu::pass {
namespace {

using json::Value;
using test::CommandHarness;

// Sends settings patches through the dispatcher with autostart entries redirected to a temporary
// folder. The order of the members matters: env needs the folder's path, and the variable must be
// set before the harness starts.
struct SettingsCommand : ::testing::Test {
  zu::testing::TempDir autostart{"autostart"};
  zu::testing::ScopedEnv env{"ZUPASS_AUTOSTART_DIR", autostart.path().string()};
  CommandHarness h;
  // Set in memory only, with no save. These are the deviceId and deviceName that the tests expect
  // in replies and in the file.
  SettingsCommand() {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.device_id = "dev-id";
    h.state->settings.device_name = "Desk";
  }
  // Reads what is on disk, as opposed to stored(), which is the record in memory. Most tests check
  // that the two agree.
  std::string file() { return read_file(h.dir / "settings.json", 1 << 20).value_or("<none>"); }
  Settings stored() { return h.state->settings_copy(); }
  // Wraps the text as {"patch": ...}. It must be valid JSON, so what the command gets to judge is
  // the type and the keys, not the syntax.
  test::Answer set(std::string_view patch_json) {
    return h.call("settings_set", Payload(Value{{"patch", json::parse(patch_json).value()}}));
  }
};

TEST_F(SettingsCommand, ReplyIsTheRecordInSettingsJsonOrder) {
  auto a = set(R"({"theme":"dark"})");
  ASSERT_TRUE(a.resolved) << a.text;
  // Compared as text because the key order is part of what is checked. Optional values that are
  // not set appear as null instead of being left out.
  EXPECT_EQ(a.text,
            R"({"theme":"dark","language":"system","autolockMin":5,"lockOnSessionLock":true,"rememberDevice":null,)"
            R"("clipboardSecs":30,"keepInTray":true,"syncFolder":null,"syncWatch":true,"browserIntegration":true,)"
            R"("deviceId":"dev-id","deviceName":"Desk","sort":"name","syncLastSha":null,"syncLastOk":null,)"
            R"("autoUpdate":true,"autostart":false,"autostartMigrated":false,"engineDeclined":false})");
  EXPECT_EQ(stored().theme, "dark");
  EXPECT_EQ(parse_settings(file()).value(), stored());
}

TEST_F(SettingsCommand, WrongTypesRejectAndLeaveTheFileByteIdentical) {
  // Creates the file and moves one value off its default, so a rejected patch that reset or
  // rewrote the record would show.
  ASSERT_TRUE(set(R"({"sort":"modified"})").resolved);
  const std::string before = file();
  const Settings mem = stored();
  // 4294967296 is 2^32, one more than a 32-bit unsigned value can hold. In the last patch the
  // theme is valid but the autostart is not: the whole patch must fall, not just its bad key.
  for (auto patch : {R"({"autolockMin":"x"})", R"({"clipboardSecs":-1})", R"({"clipboardSecs":1.5})",
                     R"({"clipboardSecs":null})", R"({"keepInTray":"true"})", R"({"theme":null})",
                     R"({"autolockMin":4294967296})", R"({"autostart":1,"theme":"dark"})"}) {
    auto a = set(patch);
    EXPECT_FALSE(a.resolved) << patch;
    EXPECT_FALSE(a.text.empty());
    EXPECT_EQ(file(), before) << patch;
    EXPECT_EQ(stored(), mem) << patch;
  }
  // The number 1 is not taken for true, and the follow-up that writes the entry must not run for a
  // rejected patch.
  EXPECT_FALSE(std::filesystem::exists(autostart / "com.veltrano.pass.desktop"));
}

TEST_F(SettingsCommand, ProtectedKeysAndNonObjectPatches) {
  // Protected and unknown keys are dropped without an error, so the patch resolves and autolockMin
  // alone takes effect, going from 5 to 0.
  auto a = set(R"({"deviceId":"x","syncFolder":"/tmp/x","syncLastOk":5,"syncLastSha":"s","rememberDevice":true,)"
               R"("autostartMigrated":true,"unknownKey":1,"autolockMin":0})");
  ASSERT_TRUE(a.resolved) << a.text;
  Settings s = stored();
  EXPECT_EQ(s.device_id, "dev-id");
  EXPECT_FALSE(s.sync_folder || s.sync_last_ok || s.sync_last_sha || s.remember_device);
  EXPECT_FALSE(s.autostart_migrated);
  EXPECT_EQ(s.autolock_min, 0u);
  // A patch that is no object counts as one without keys: it resolves and changes nothing. That
  // includes null, while leaving the patch argument out altogether is rejected below.
  for (auto patch : {"[1,2]", "7", "null", R"("theme")"}) {
    auto r = set(patch);
    ASSERT_TRUE(r.resolved) << patch << r.text;
    EXPECT_EQ(stored(), s);
    EXPECT_EQ(parse_settings(file()).value(), s);
  }
  EXPECT_EQ(h.call("settings_set").text,
            "invalid args `patch` for command `settings_set`: command settings_set missing required key patch");
}

TEST_F(SettingsCommand, FollowUpsForAutostartAndDeviceName) {
  ASSERT_TRUE(set(R"({"autostart":true})").resolved);
  // The entry follows the setting within the same call: written when switched on, removed when
  // switched off.
  EXPECT_TRUE(std::filesystem::exists(autostart / "com.veltrano.pass.desktop"));
  ASSERT_TRUE(set(R"({"autostart":false})").resolved);
  EXPECT_FALSE(std::filesystem::exists(autostart / "com.veltrano.pass.desktop"));

  // Locked: only the settings and the session change.
  ASSERT_TRUE(set(R"({"deviceName":"Locked name"})").resolved);
  EXPECT_EQ(h.state->session.device_name, "Locked name");
  h.open_vault();
  ASSERT_TRUE(set(R"({"deviceName":"New name"})").resolved);
  {
    std::lock_guard lock(h.state->session_mutex);
    EXPECT_EQ(h.state->session.vault->device_name, "New name");
  }
  // The name reaches the vault's device table with the next save.
  ASSERT_TRUE(h.call("folder_save", Payload(Value{{"name", "F"}})).resolved);
  auto text = read_file(h.dir / "vault.zupass", 1 << 26).value();
  // Opened under another device id and name, so the name found below can only come from the table
  // stored in the file.
  auto v = unlock_with_password(parse_vault_file(text).value(), "pw", "other", "other").value();
  EXPECT_EQ(v.index.devices.at(h.state->session.device_id).name, "New name");
}

// Four threads change and save the record at once. Whichever finishes last, the file must end up
// equal to the record in memory.
TEST_F(SettingsCommand, ConcurrentSavesEndWithTheNewestRecord) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        {
          // The mutex covers the change but not the save, so another thread can change the record
          // between the two.
          std::lock_guard lock(h.state->settings_mutex);
          // Each value is used once: thread 0 writes 0 to 9, thread 3 writes 300 to 309. A stale
          // file therefore cannot match by chance.
          h.state->settings.autolock_min = std::uint32_t(t * 100 + i);
        }
        ASSERT_TRUE(save_current_settings(*h.state));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(parse_settings(file()).value(), stored());
}

// A save that copied the record and was then overtaken by another part of the
// program's save (here the sync panel's stop, from another thread) must not
// write its older copy over the newer file.
TEST_F(SettingsCommand, AnOvertakenSaveKeepsTheNewerFile) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  settings_hooks::ScopedAfterCopy hook([&](const Settings& copy) {
    // Holds only a copy that has the dark theme but not yet the stop's change. The stop's own
    // save, and any copy taken after it, carries engine_declined and passes straight through;
    // otherwise the test would block itself.
    if (copy.theme != "dark" || copy.engine_declined) return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::thread slow([&] { EXPECT_TRUE(set(R"({"theme":"dark"})").resolved); });
  {
    std::unique_lock lock(mu);
    // From here on the slow save is known to be parked with its old copy. The time limit turns a
    // hook that never runs into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  // Runs to its end while the other save is held, so the file already has engine_declined when the
  // old copy is let go.
  EXPECT_TRUE(h.call("sync_stop").resolved);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  slow.join();
  const auto on_disk = parse_settings(file());
  ASSERT_TRUE(on_disk) << file();
  // Both changes must be there: the theme from the slow save and the flag from the stop that
  // overtook it.
  EXPECT_EQ(on_disk->theme, "dark");
  EXPECT_TRUE(on_disk->engine_declined) << file();
  EXPECT_EQ(*on_disk, stored());
}

TEST_F(SettingsCommand, UnreadableFileIsNotReplaced) {
  std::filesystem::create_directory(h.dir / "settings.json");  // there, but no file to read
  auto a = set(R"({"theme":"dark"})");
  ASSERT_TRUE(a.resolved) << a.text;  // the reply stands; the run keeps the value
  EXPECT_EQ(stored().theme, "dark");
  EXPECT_TRUE(std::filesystem::is_directory(h.dir / "settings.json"));
  // Called directly, the save reports the failure that the command's reply does not show.
  EXPECT_FALSE(save_current_settings(*h.state));
}

// The merge works on plain records and returns a new one, so it needs no harness, file or lock.
TEST(MergeSettingsPatch, OnlyNamedKeysChange) {
  Settings base;
  base.device_id = "d";
  auto m = merge_settings_patch(base, json::parse(R"({"keepIntray":false,"theme":"dark"})").value()).value();
  EXPECT_TRUE(m.keep_in_tray);  // a misspelled key has no effect
  EXPECT_EQ(m.theme, "dark");
  EXPECT_EQ(m.device_id, "d");
}

// Starts with the vault locked and no device remembered; tests that need more set it up
// themselves.
struct SmallCommands : ::testing::Test {
  CommandHarness h;
};

TEST_F(SmallCommands, GeneratorsReplyValueThenBits) {
  auto a = h.call("generate_password", Payload(Value{{"opts", Value::object()}}));
  ASSERT_TRUE(a.resolved) << a.text;
  EXPECT_TRUE(a.text.starts_with(R"({"value":")")) << a.text;
  Value v = a.value();
  // Empty options fall back to the defaults, which give 20 characters.
  EXPECT_EQ(v["value"].get<std::string>().size(), 20u);
  EXPECT_TRUE(v["bits"].is_number_float());
  // A length that is too small is raised, not refused: 2 becomes 4.
  EXPECT_EQ(h.call("generate_password", Payload(Value{{"opts", {{"length", 2}}}})).value()["value"].get<std::string>().size(),
            4u);
  auto words = h.call("generate_passphrase", Payload(Value{{"opts", {{"words", 50}, {"separator", " "}, {"includeNumber", false}}}}));
  ASSERT_TRUE(words.resolved) << words.text;
  auto text = words.value()["value"].get<std::string>();
  // The 50 words asked for are cut to 12, which leaves 11 separators between them. The number is
  // switched off so that it cannot add to the text.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 11);
  EXPECT_TRUE(h.call("generate_passphrase", Payload(Value{{"opts", Value::array()}})).resolved);
  // A negative length is a wrong type and is rejected, unlike the small one above that is raised.
  // Null and a list of values are refused too, although the passphrase command accepts an empty
  // list.
  for (auto bad : {R"({"opts":{"length":-1}})", R"({"opts":null})", R"({"opts":[20,true,true,true,true,true,true,true]})"}) {
    auto r = h.call_json("generate_password", bad);
    EXPECT_FALSE(r.resolved) << bad;
    EXPECT_TRUE(r.text.starts_with("invalid args `opts` for command `generate_password`: ")) << r.text;
  }
}

TEST_F(SmallCommands, RememberTroubleNeedsTheFlagAndARememberedDevice) {
  EXPECT_EQ(h.call("remember_trouble").text, "false");
  h.state->keyring_trouble = true;
  EXPECT_EQ(h.call("remember_trouble").text, "false");  // nothing remembered
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.remember_device = true;
  }
  // The content is not a usable blob, and that does not matter: the command answers from the
  // file's presence without opening it.
  h.dir.write("remember.bin", "x", 0600);
  EXPECT_EQ(h.call("remember_trouble").text, "true");
}

TEST_F(SmallCommands, ClipboardWithoutADisplayFailsWithItsText) {
  zu::testing::ScopedEnv no_display;
  // Both are removed, since either one could lead the clipboard to a running display.
  no_display.unset("DISPLAY").unset("WAYLAND_DISPLAY");
  auto a = h.call_json("copy_text", R"({"text":"t","secret":false})");
  // Without a display the clipboard refuses with its own text, not a code.
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.text, "The selected clipboard is not supported with the current system configuration.");
  h.open_vault();
  // The item is looked up before the clipboard is used, so an unknown id gives its own code even
  // without a display.
  EXPECT_EQ(h.call_json("copy", R"({"id":"none","path":"name"})").text, "not_found");
  // Clearing still resolves without a display, where copying is refused.
  EXPECT_EQ(h.call("clear_clipboard").text, "null");
  EXPECT_EQ(h.call_json("copy_text", R"({"secret":true})").text,
            "invalid args `text` for command `copy_text`: command copy_text missing required key text");
}

// Puts the sync folder inside the harness's own data folder, so it is removed together with it.
// The vault starts locked.
struct OverwriteFolder : ::testing::Test {
  CommandHarness h;
  std::filesystem::path folder = h.dir / "sync";
  std::filesystem::path target = folder / "zupass-vault.zupass";
  OverwriteFolder() {
    std::filesystem::create_directories(folder);
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.sync_folder = folder.string();
  }
  std::string open_vault_id() {
    std::lock_guard lock(h.state->session_mutex);
    return h.state->session.vault->vault_id;
  }
  // Counts the copies kept in the data folder. The iterator does not descend, so files inside the
  // sync folder are not counted, and each matching name adds one.
  std::size_t damaged_copies() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(h.dir.path()))
      n += e.path().filename().string().starts_with("overwritten-");
    return n;
  }
};

TEST_F(OverwriteFolder, OffLockedAndWritten) {
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.sync_folder.reset();
  }
  // The vault is locked here as well, so a missing folder is reported ahead of the lock.
  EXPECT_EQ(h.call("sync_overwrite_folder").text, "off");
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.sync_folder = folder.string();
  }
  EXPECT_EQ(h.call("sync_overwrite_folder").text, "locked");
  h.open_vault();
  EXPECT_EQ(h.call("sync_overwrite_folder").text, "null");
  auto file = parse_vault_file(read_file(target, 1 << 26).value());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->vault_id, open_vault_id());
  // Overwriting again keeps a copy of what was there, its own vault's file too.
  EXPECT_EQ(damaged_copies(), 0u);
  EXPECT_EQ(h.call("sync_overwrite_folder").text, "null");
  // The first overwrite found an empty folder and kept nothing; the second found the first one's
  // file and set it aside.
  EXPECT_EQ(damaged_copies(), 1u);
  EXPECT_TRUE(h.events().empty());
}

TEST_F(OverwriteFolder, DamagedFileIsKeptThenReplaced) {
  h.open_vault();
  // The open vault's id cannot be read from this text. Such a file is replaced, but only after its
  // bytes are kept.
  h.dir.write("sync/zupass-vault.zupass", "not a vault", 0600);
  EXPECT_EQ(h.call("sync_overwrite_folder").text, "null");
  EXPECT_TRUE(parse_vault_file(read_file(target, 1 << 26).value()));
  ASSERT_EQ(damaged_copies(), 1u);
  for (const auto& e : std::filesystem::directory_iterator(h.dir.path()))
    if (e.path().filename().string().starts_with("overwritten-")) {
      EXPECT_EQ(read_file(e.path(), 100).value(), "not a vault");
    }
}

TEST_F(OverwriteFolder, AnotherVaultsFileIsLeftAlone) {
  h.open_vault();
  ASSERT_EQ(h.call("sync_overwrite_folder").text, "null");
  const std::string first = read_file(target, 1 << 26).value();
  // A second program state with its own data folder and vault, pointed at the first one's sync
  // folder.
  CommandHarness other;
  other.open_vault();
  {
    std::lock_guard lock(other.state->settings_mutex);
    other.state->settings.sync_folder = folder.string();
  }
  // A file that reads as another vault is refused outright, where a damaged one is set aside and
  // replaced.
  EXPECT_EQ(other.call("sync_overwrite_folder").text, "different_vault");
  EXPECT_EQ(read_file(target, 1 << 26).value(), first);
}

}  // namespace
}  // namespace zu::pass
