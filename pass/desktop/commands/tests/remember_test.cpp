// Remember-me and auto-unlock on the application state, against a real
// gnome-keyring-daemon on a private session bus and with no Secret Service.
#include "zu/pass/commands/remember.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "keyring_bus.hpp"
#include "zu/clock.hpp"
#include "zu/files.hpp"
#include "zu/pass/engine/keystore.hpp"
#include "zu/pass/engine/remember_file.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/shell/watchers.hpp"
#include "zu/random.hpp"
#include "zu/testing/process.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using test::KeyringBus;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A harness whose data folder holds the open vault's file.
void open_and_save(test::CommandHarness& h) {
  h.open_vault();
  std::lock_guard lock(h.state->session_mutex);
  ASSERT_TRUE(save_vault_in_data_dir(h.state->session));
}

// A fresh start on the same data folder: the settings as saved, nothing open.
std::unique_ptr<AppState> restarted(const fs::path& data_dir) {
  auto app = std::make_unique<AppState>();
  app->init(data_dir, load_settings(data_dir).settings);
  app->session.device_id = "dev-1";
  app->session.device_name = "Test";
  return app;
}

class Remember : public ::testing::Test {
 protected:
  Remember() { test::hermetic_keyring(); }
  void TearDown() override { close_desktop_log(); }
  std::string log(const test::CommandHarness& h) { return read_text(h.dir.path() / "zupass.log"); }
};

TEST_F(Remember, SwitchOnStoresBothHalvesARestartOpensAndOffRemovesThem) {
  KeyringBus bus(KeyringBus::Service::GnomeKeyring);
  test::CommandHarness h;
  open_desktop_log(h.dir.path());
  open_and_save(h);
  auto on = h.call_json("remember_set", R"({"on":true})");
  ASSERT_TRUE(on.resolved) << on.text;
  EXPECT_EQ(on.text, "true") << log(h);
  EXPECT_EQ(bus.program_items(), 1);
  struct stat st{};
  ASSERT_EQ(::stat((h.dir.path() / "remember.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto blob = read_text(h.dir.path() / "remember.bin");
  EXPECT_TRUE(blob.starts_with("{\"v\":1,\"vaultId\":\"")) << blob;
  const Settings s = h.state->settings_copy();
  EXPECT_EQ(s.remember_device, std::optional<bool>(true));
  EXPECT_EQ(s.autolock_min, 0u);
  EXPECT_FALSE(s.lock_on_session_lock);
  EXPECT_NE(log(h).find("recordar: entrada guardada en el almacén del sistema"), std::string::npos);
  EXPECT_EQ(h.call("remember_trouble").text, "false");

  // A new start opens the vault without the password, once.
  auto app = restarted(h.dir.path());
  EXPECT_TRUE(remembered_device_present(*app));
  EXPECT_TRUE(try_auto_unlock(*app, true, std::chrono::milliseconds(10)));
  EXPECT_TRUE(app->vault_open());
  EXPECT_FALSE(app->auto_unlock_armed.load());
  EXPECT_EQ(app->session.failures, 0u);
  EXPECT_NE(log(h).find("bóveda abierta con la sesión del sistema"), std::string::npos);
  // A manual lock forbids it until the password is given again.
  lock_vault(*app);
  EXPECT_FALSE(try_auto_unlock(*app, true, std::chrono::milliseconds(10)));
  EXPECT_FALSE(app->vault_open());

  auto off = h.call_json("remember_set", R"({"on":false})");
  EXPECT_EQ(off.text, "false");
  EXPECT_EQ(bus.program_items(), 0);
  EXPECT_FALSE(fs::exists(h.dir.path() / "remember.bin"));
  const Settings back = h.state->settings_copy();
  EXPECT_EQ(back.autolock_min, 5u);
  EXPECT_TRUE(back.lock_on_session_lock);
}

// Never chosen, nothing is remembered and nothing else changes; turning it on
// loosens the locks only with a notice that says so, when creating a vault too.
TEST_F(Remember, OffUntilChosenAndTheLoosenedLocksAreSaid) {
  KeyringBus bus(KeyringBus::Service::GnomeKeyring);
  test::CommandHarness h;
  open_and_save(h);
  apply_remember_choice(*h.state, std::nullopt);  // never chosen
  EXPECT_EQ(h.events(), std::vector<std::string>{"remember"});
  EXPECT_EQ(bus.program_items(), 0);
  EXPECT_EQ(h.state->settings_copy().autolock_min, 5u);
  EXPECT_TRUE(h.state->settings_copy().lock_on_session_lock);

  apply_remember_choice(*h.state, true);
  EXPECT_EQ(h.events(), (std::vector<std::string>{"remember", "remember", "notice"}));
  EXPECT_EQ(bus.program_items(), 1);
  EXPECT_EQ(h.state->settings_copy().autolock_min, 0u);
  // Storing again replaces both halves with fresh ones.
  const auto first = read_text(h.dir.path() / "remember.bin");
  apply_remember_choice(*h.state, true);
  EXPECT_EQ(bus.program_items(), 1);
  EXPECT_NE(read_text(h.dir.path() / "remember.bin"), first);
  EXPECT_EQ(h.events().size(), 4u);  // no second notice

  // A value the user chose is left alone either way.
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.autolock_min = 10;
  }
  apply_remember_choice(*h.state, false);
  EXPECT_EQ(h.state->settings_copy().autolock_min, 10u);
  EXPECT_EQ(bus.program_items(), 0);
  EXPECT_FALSE(fs::exists(h.dir.path() / "remember.bin"));

  // The settings switch says so as well.
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.autolock_min = 5;
    h.state->settings.lock_on_session_lock = true;
  }
  const auto before = h.events().size();
  EXPECT_TRUE(set_remember_device(*h.state, true));
  EXPECT_EQ(h.events().size(), before + 1);
  EXPECT_EQ(h.events().back(), "notice");
}

TEST_F(Remember, CreatingAVaultWithRememberingOnSaysWhatItLoosened) {
  KeyringBus bus(KeyringBus::Service::GnomeKeyring);
  test::CommandHarness h;
  open_and_save(h);
  apply_remember_choice(*h.state, true);
  EXPECT_EQ(h.events(), (std::vector<std::string>{"remember", "notice"}));
  EXPECT_EQ(h.state->settings_copy().autolock_min, 0u);
}

TEST_F(Remember, NoSecretServiceIsKeyringTroubleRetriedFiveSecondsApart) {
  KeyringBus bus(KeyringBus::Service::None);
  test::CommandHarness h;
  open_desktop_log(h.dir.path());
  open_and_save(h);
  // The switch: the keyring step fails, the choice stays, the defaults stay.
  auto on = h.call_json("remember_set", R"({"on":true})");
  EXPECT_EQ(on.text, "false");
  EXPECT_NE(log(h).find("recordar: no se pudo guardar (unavailable); se pedirá la contraseña"), std::string::npos);
  EXPECT_EQ(h.state->settings_copy().remember_device, std::optional<bool>(true));
  EXPECT_EQ(h.state->settings_copy().autolock_min, 5u);
  EXPECT_FALSE(fs::exists(h.dir.path() / "remember.bin"));

  // Halves written while a keyring was there, which has gone since.
  std::string vault_id;
  {
    std::lock_guard lock(h.state->session_mutex);
    vault_id = h.state->session.vault->vault_id;
  }
  const auto store = remember_store_id(h.dir.path());
  ASSERT_TRUE(write_remember_file(h.dir.path(), seal_remember_blob(random_secret(32), random_secret(32), store, vault_id)));
  lock_vault(*h.state);
  h.state->auto_unlock_armed = true;

  std::int64_t now = 1'000'000;
  ScopedClock clock([&] { return now; });
  EXPECT_FALSE(try_auto_unlock(*h.state, false, std::chrono::milliseconds(10)));
  EXPECT_TRUE(h.state->keyring_trouble.load());
  EXPECT_EQ(h.state->auto_unlock_not_before_ms.load(), now + 5000);
  EXPECT_EQ(h.call("remember_trouble").text, "true");
  EXPECT_NE(log(h).find("recordar: el llavero no da la llave (Store(Unavailable)); se reintenta, sin borrar nada"),
            std::string::npos);
  // No attempt before the 5 s are up; the next one after.
  now += 4999;
  EXPECT_FALSE(try_auto_unlock(*h.state, false, std::chrono::milliseconds(10)));
  EXPECT_EQ(h.state->auto_unlock_not_before_ms.load(), 1'005'000);
  now += 1;
  EXPECT_FALSE(try_auto_unlock(*h.state, false, std::chrono::milliseconds(10)));
  EXPECT_EQ(h.state->auto_unlock_not_before_ms.load(), 1'010'000);
  EXPECT_TRUE(fs::exists(h.dir.path() / "remember.bin"));  // both halves kept

  // remember.bin of another vault goes, with its keyring half.
  ASSERT_TRUE(write_remember_file(h.dir.path(), seal_remember_blob(random_secret(32), random_secret(32), store, "other")));
  now += 5000;
  EXPECT_FALSE(try_auto_unlock(*h.state, false, std::chrono::milliseconds(10)));
  EXPECT_FALSE(fs::exists(h.dir.path() / "remember.bin"));
  EXPECT_NE(log(h).find("recordar: entrada de otra bóveda (OtherVault); se borra y se pedirá la contraseña"),
            std::string::npos);
}

TEST_F(Remember, AWrongKeyForgetsAndTheCounterStays) {
  KeyringBus bus(KeyringBus::Service::GnomeKeyring);
  test::CommandHarness h;
  open_desktop_log(h.dir.path());
  open_and_save(h);
  std::string vault_id;
  {
    std::lock_guard lock(h.state->session_mutex);
    vault_id = h.state->session.vault->vault_id;
  }
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.remember_device = true;
  }
  // Halves that agree with each other but hold some other key.
  const auto store = remember_store_id(h.dir.path());
  const auto device = random_secret(32);
  ASSERT_TRUE(keyring_create_item(kSecretServiceName, store, device, true));
  ASSERT_TRUE(write_remember_file(h.dir.path(), seal_remember_blob(device, random_secret(32), store, vault_id)));
  lock_vault(*h.state);
  h.state->auto_unlock_armed = true;
  h.state->session.failures = 3;
  EXPECT_FALSE(try_auto_unlock(*h.state, false, std::chrono::milliseconds(10)));
  EXPECT_EQ(h.state->session.failures, 3u);
  EXPECT_FALSE(h.state->keyring_trouble.load());
  EXPECT_FALSE(fs::exists(h.dir.path() / "remember.bin"));
  EXPECT_EQ(bus.program_items(), 0);
  EXPECT_NE(log(h).find("recordar: la entrada no abre esta bóveda; se borra"), std::string::npos);
}

TEST_F(Remember, AFailedFileWriteLeavesNoHalfBehind) {
  KeyringBus bus(KeyringBus::Service::GnomeKeyring);
  test::CommandHarness h;
  open_desktop_log(h.dir.path());
  open_and_save(h);
  ASSERT_EQ(h.call_json("remember_set", R"({"on":true})").text, "true");
  ASSERT_TRUE(fs::exists(h.dir.path() / "remember.bin"));
  {
    // The new keyring item replaced the old one, then the file cannot be written:
    // the old remember.bin would never open again, so neither half stays.
    file_faults::Faults fail_rename;
    fail_rename.fail_at = [](file_faults::Step s) { return s == file_faults::Step::Rename ? EIO : 0; };
    file_faults::ScopedFileFaults faults(fail_rename);
    EXPECT_EQ(h.call_json("remember_set", R"({"on":true})").text, "false");
  }
  EXPECT_EQ(bus.program_items(), 0);
  EXPECT_FALSE(fs::exists(h.dir.path() / "remember.bin"));
  EXPECT_FALSE(fs::exists(h.dir.path() / "remember.bin.tmp"));
  EXPECT_NE(log(h).find("recordar: no se pudo guardar ("), std::string::npos);
}

TEST_F(Remember, ASoftLockReopensOnTheWatchersNextTickAHardOneDoesNot) {
  KeyringBus bus(KeyringBus::Service::GnomeKeyring);
  test::CommandHarness h;
  install_desktop_services(h.state->services);
  open_and_save(h);
  ASSERT_EQ(h.call_json("remember_set", R"({"on":true})").text, "true");
  ASSERT_FALSE(h.state->settings_copy().lock_on_session_lock);  // relaxed by remembering
  h.state->auto_unlock_armed = false;                           // as after a password unlock
  lock_with_reason(*h.state, "sesión bloqueada");
  EXPECT_FALSE(h.state->vault_open());
  std::int64_t prev = 0;
  inactivity_cycle(*h.state, prev);
  EXPECT_TRUE(h.state->vault_open());
  // The tray's lock asks for the password again.
  h.state->auto_unlock_armed = false;
  lock_vault(*h.state);
  inactivity_cycle(*h.state, prev);
  EXPECT_FALSE(h.state->vault_open());
}

TEST_F(Remember, AttemptsNeverOverlap) {
  test::CommandHarness h;
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.remember_device = true;
  }
  ASSERT_TRUE(write_remember_file(h.dir.path(), "{}"));
  h.state->auto_unlock_busy = true;  // an attempt is running
  EXPECT_FALSE(try_auto_unlock(*h.state, true, std::chrono::milliseconds(10)));
  h.state->auto_unlock_busy = false;
  h.open_vault();
  EXPECT_TRUE(try_auto_unlock(*h.state, true, std::chrono::milliseconds(10)));  // open already
}

}  // namespace
}  // namespace zu::pass
