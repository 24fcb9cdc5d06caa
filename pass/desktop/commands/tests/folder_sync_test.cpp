// The vault folder sync: one round at a time without lost requests, two data
// folders sharing one sync folder, the status through its states, damaged and
// foreign folder files, the watcher's name rules, and the commands around it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vault_fixture.hpp"
#include "zu/pass/commands/folder_sync.hpp"
#include "zu/pass/vault/folder.hpp"

namespace zu::pass {
namespace {

using test::CommandHarness;
namespace fs = std::filesystem;

// These tests drive sync rounds through three doors: the bare runner with a counting round, direct
// calls such as sync_vault_folder, and the window's commands. A round reads the open vault and the
// settings, merges with the vault files in the sync folder, writes back and leaves its result in
// sync.status, where the tests look next to the events and the files on disk. Settings, session,
// status and watcher each have their own mutex, so the tests take the matching one for direct
// access. Tests that rely on edits or settings changes to start work call install_folder_sync
// first.
TEST(FolderSyncRunner, ThousandConcurrentRequestsRunOneAtATimeAndLoseNone) {
  for (int rep = 0; rep < 5; ++rep) {
    std::atomic<bool> running{false}, rerun{false};
    std::atomic<int> requested{0}, in_round{0}, max_in_round{0}, rounds{0};
    std::atomic<int> last_seen{0};
    auto round = [&] {
      // Records the highest number of rounds seen inside at once. A failed exchange reloads m with
      // the current maximum, so the loop ends either when this value is stored or when another
      // thread has stored one at least as high.
      const int inside = ++in_round;
      int m = max_in_round.load();
      while (inside > m && !max_in_round.compare_exchange_weak(m, inside)) {
      }
      // What this round covers: every request made before it started.
      last_seen.store(requested.load());
      ++rounds;
      // Gives the other threads a chance to enter while this round still counts as inside, so an
      // overlap would show in max_in_round.
      std::this_thread::yield();
      --in_round;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 125; ++i) {
          // The count must rise before the call. A round started for this request then reads a
          // total that includes it, which is what makes the last_seen check below valid.
          ++requested;
          run_one_at_a_time(running, rerun, round);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(max_in_round.load(), 1);
    // 8 threads with 125 requests each make 1000. Many of them share a round, so the number of
    // rounds itself is only checked to be at least one.
    EXPECT_EQ(requested.load(), 1000);
    // The last round started after the last request: none was dropped.
    EXPECT_EQ(last_seen.load(), 1000);
    EXPECT_FALSE(running.load());
    EXPECT_GE(rounds.load(), 1);
  }
}

// The nested calls come from inside the round on the same thread, so a plain int is enough for the
// count. They find running set, leave a mark in rerun and return. Three marks are the same as one:
// the first round plus one more gives 2, where a round for each request would give 4.
TEST(FolderSyncRunner, RequestDuringRoundGetsExactlyOneMoreRound) {
  std::atomic<bool> running{false}, rerun{false};
  int rounds = 0;
  // A std::function rather than auto, because the body passes round to the runner and so needs its
  // type before the initializer ends.
  std::function<void()> round = [&] {
    ++rounds;
    if (rounds == 1) {
      // Three callers arrive while the first round runs: they all return at once.
      for (int i = 0; i < 3; ++i) run_one_at_a_time(running, rerun, round);
    }
  };
  run_one_at_a_time(running, rerun, round);
  EXPECT_EQ(rounds, 2);
}

// A harness with a sync folder of its own (or a shared one) and its watcher off.
struct Synced {
  CommandHarness h;
  // Writes the folder straight into the settings, which skips the picking and joining checks of
  // sync_set_folder and starts no round. With the watcher off by default, a test's own writes to
  // the folder trigger nothing by themselves.
  explicit Synced(const fs::path& folder, bool watch = false) {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.sync_folder = folder.string();
    h.state->settings.sync_watch = watch;
  }
  // Reading does not use the events up: a test can poll this until two have arrived and then count
  // them again.
  std::vector<std::string> sync_events() {
    std::vector<std::string> out;
    for (auto& e : h.events())
      if (e == "sync-status") out.push_back(e);
    return out;
  }
  // Returns a copy taken under the lock, so a test can compare several fields of one moment while
  // other threads go on changing the status.
  SyncStatus status() {
    std::lock_guard lock(h.state->sync.status_mutex);
    return h.state->sync.status;
  }
};

TEST(FolderSync, TwoDataFoldersShareOneSyncFolder) {
  testing::TempDir shared("shared");
  // Only B watches the folder. A's change must therefore travel by A's scheduled round into the
  // folder, and from there by B's watcher.
  Synced a(shared.path()), b(shared.path(), true);
  install_folder_sync(a.h.state->services);
  install_folder_sync(b.h.state->services);
  test::open_new_vault(a.h);
  // sync_set_folder accepts only a path that a dialog handed out or that is already saved, so the
  // pick comes before the command.
  ASSERT_TRUE(test::pick(a.h, "folder", shared.path()).resolved);
  EXPECT_EQ(a.h.call("sync_set_folder", json::Value{{"path", shared.path().string()}}).text, R"({"ok":true})");
  ASSERT_TRUE(fs::exists(shared / std::string(kMainVaultName)));

  // B finds A's vault there and joins it.
  auto join = b.h.call("sync_set_folder", json::Value{{"path", shared.path().string()}});
  // B has no vault open, so it cannot take the folder's file as its own. The command succeeds but
  // answers with a join request instead of ok.
  ASSERT_TRUE(join.resolved) << join.text;
  EXPECT_TRUE(join.value().contains("join"));
  auto joined = b.h.call("sync_join", json::Value{{"args",
                                                   {{"path", shared.path().string()},
                                                    {"password", std::string(test::kPassword)},
                                                    {"mode", "replace"}}}});
  ASSERT_EQ(joined.text, R"({"added":0})");
  EXPECT_TRUE(std::filesystem::exists(b.h.dir / "vault.zupass"));
  // The edit below has to wait for this. A file change made before the watcher exists might raise
  // no event, and the test would then hang until its deadline.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(b.h.state->sync.watcher_mutex);
    return b.h.state->sync.watcher != nullptr;
  }));

  // An edit on A reaches B through the folder and B's watcher.
  test::edit(a.h, test::login_item("11111111-1111-4111-8111-111111111111", "Shared"));
  ASSERT_TRUE(test::wait_until([&] { return test::has_item(b.h, "11111111-1111-4111-8111-111111111111"); }));
  // The item is visible in B's vault before the round has finished its writes, so the final state
  // is waited for rather than read once.
  EXPECT_TRUE(test::wait_until([&] { return b.status().state == "ok"; }));
}

TEST(FolderSync, TheWatchSwitchDropsAndArmsTheWatcher) {
  testing::TempDir shared("shared");
  Synced a(shared.path(), true);
  install_folder_sync(a.h.state->services);
  test::open_new_vault(a.h);
  ASSERT_TRUE(test::pick(a.h, "folder", shared.path()).resolved);
  ASSERT_EQ(a.h.call("sync_set_folder", json::Value{{"path", shared.path().string()}}).text, R"({"ok":true})");
  // The watcher pointer is the evidence: non-null means armed. It is replaced from other code
  // paths, hence the lock for a mere comparison.
  const auto watching = [&] {
    std::lock_guard lock(a.h.state->sync.watcher_mutex);
    return a.h.state->sync.watcher != nullptr;
  };
  ASSERT_TRUE(watching());
  // Starts from an armed watcher, so every step is a real change. The check directly follows the
  // reply, which means settings_set has to drop or arm the watcher before it answers.
  for (bool on : {false, true, false, true}) {
    auto r = a.h.call("settings_set", json::Value{{"patch", {{"syncWatch", on}}}});
    ASSERT_TRUE(r.resolved) << r.text;
    EXPECT_EQ(watching(), on) << on;
  }
}

TEST(FolderSync, TenQuickEditsGiveTenEventsAndOneSync) {
  testing::TempDir shared("shared");
  Synced a(shared.path());
  install_folder_sync(a.h.state->services);
  test::open_new_vault(a.h);
  // The edits come faster than the delay of the scheduled sync, so each replaces the request
  // before it and only the last one leads to a round.
  for (int i = 0; i < 10; ++i)
    test::edit(a.h, test::login_item("20000000-0000-4000-8000-00000000000" + std::to_string(i), "n"), true, false);
  // Counts by exact name, so sync-status events that may already have arrived do not disturb the
  // ten.
  auto events = a.h.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "vault-changed"), 10);
  // The status turns "ok" just before its event goes out: wait for both.
  ASSERT_TRUE(test::wait_until([&] { return a.status().state == "ok" && a.sync_events().size() >= 2; }));
  // One round: "busy", then "ok".
  EXPECT_EQ(a.sync_events().size(), 2u);
  // The sync folder began empty, so the one round had to write the main file.
  EXPECT_EQ(a.status().last->wrote_main, true);
}

TEST(FolderSync, LockedRoundWaitsAndKeepsTheRest) {
  testing::TempDir shared("shared");
  Synced a(shared.path());
  // No vault has been opened, so the round cannot merge anything. It still sends its two events,
  // one on entering and one on leaving, and ends as waiting rather than as an error.
  sync_vault_folder(*a.h.state);
  EXPECT_EQ(a.sync_events().size(), 2u);
  EXPECT_EQ(a.status().state, "waiting");
  // last_ok and last were empty before and stay so: a waiting round must not look like a finished
  // one.
  EXPECT_FALSE(a.status().last_ok);
  EXPECT_FALSE(a.status().last);
}

TEST(FolderSync, NoFolderNoRoundNoEvent) {
  CommandHarness h;
  test::open_new_vault(h);
  sync_vault_folder(*h.state);
  // Without a sync folder both calls return early. The generation counter stays at 0, which shows
  // that scheduling stopped before it registered a request, and not merely that the round had yet
  // to run.
  schedule_folder_sync(*h.state, 0);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.state->sync.generation.load(), 0u);
  EXPECT_EQ(h.call("sync_status").value()["state"], "off");
}

TEST(FolderSync, DamagedMainFileIsKeptAndReplaced) {
  testing::TempDir shared("shared");
  Synced a(shared.path());
  test::open_new_vault(a.h);
  // The length is given because these are raw bytes: 16 characters of unfinished JSON, then 0x01
  // and 0xff, 18 in all. The last byte is not valid UTF-8, so a kept copy that went through text
  // conversion would differ.
  const std::string junk = std::string("{\"not\":\"a vault\"\x01\xff", 18);
  ASSERT_TRUE(write_file_atomic(shared / std::string(kMainVaultName), junk));
  const auto before_ms = now_unix_ms();
  // The reply comes after the round has ended, so the status can be read at once without waiting.
  EXPECT_EQ(a.h.call("sync_now").text, "null");
  SyncStatus st = a.status();
  EXPECT_EQ(st.state, "ok");
  ASSERT_TRUE(st.last);
  EXPECT_TRUE(st.last->wrote_main);
  EXPECT_FALSE(st.last->damaged_main);  // the bytes are not kept in the status
  std::vector<fs::path> damaged;
  // The kept copy goes into this computer's data folder and not into the shared one, where other
  // devices would see it.
  for (auto& e : fs::directory_iterator(a.h.dir.path()))
    if (e.path().filename().string().starts_with("damaged-")) damaged.push_back(e.path());
  ASSERT_EQ(damaged.size(), 1u);
  const std::string name = damaged[0].filename().string();
  EXPECT_TRUE(name.ends_with(".zupass"));
  // Cuts the time out of damaged-<ms>.zupass: 8 characters before it and 7 after. With a 13-digit
  // time the name has 28 characters, and 28 - 8 - 7 leaves the 13 digits.
  const std::int64_t ms = std::stoll(name.substr(8, name.size() - 8 - 7));
  EXPECT_GE(ms, before_ms);
  // The round uses one time throughout: the file name, last_ok in the status and the saved
  // sync_last_ok all carry the same millisecond.
  EXPECT_EQ(static_cast<std::uint64_t>(ms), *st.last_ok);
  EXPECT_EQ(test::file_bytes(damaged[0]), junk);
  // The folder now holds the vault again.
  EXPECT_TRUE(parse_vault_file(test::file_bytes(shared / std::string(kMainVaultName))));
  std::lock_guard lock(a.h.state->settings_mutex);
  EXPECT_EQ(a.h.state->settings.sync_last_ok, ms);
}

TEST(FolderSync, AnotherVaultIsAnErrorAndNothingIsWritten) {
  testing::TempDir shared("shared");
  CommandHarness other;
  test::open_new_vault(other);
  const std::string foreign = test::file_bytes(other.dir / "vault.zupass");
  ASSERT_TRUE(write_file_atomic(shared / std::string(kMainVaultName), foreign));
  std::string foreign_id;
  {
    // The id is taken from the open session because the problem reported below has to name the
    // vault found in the folder, not the one of this computer.
    std::lock_guard lock(other.state->session_mutex);
    foreign_id = other.state->session.vault->vault_id;
  }

  Synced a(shared.path());
  test::open_new_vault(a.h);
  const std::string own = test::file_bytes(a.h.dir / "vault.zupass");
  const auto listing = [&](const fs::path& d) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto data_before = listing(a.h.dir.path());
  // A round that fails still answers null. The failure is found only in the status, so callers
  // must look there.
  EXPECT_EQ(a.h.call("sync_now").text, "null");
  SyncStatus st = a.status();
  EXPECT_EQ(st.state, "error");
  ASSERT_TRUE(st.problem);
  EXPECT_EQ(json::write(vault_file_problem_to_json(*st.problem)),
            R"({"kind":"differentVault","vault_id":")" + foreign_id + R"("})");
  EXPECT_FALSE(st.last_ok);
  EXPECT_EQ(test::file_bytes(shared / std::string(kMainVaultName)), foreign);
  EXPECT_EQ(test::file_bytes(a.h.dir / "vault.zupass"), own);
  // A readable file of another vault is not treated as damaged: neither folder gains a kept copy,
  // and both vault files keep their bytes.
  EXPECT_EQ(listing(a.h.dir.path()), data_before);
  EXPECT_EQ(listing(shared.path()), std::vector<std::string>{std::string(kMainVaultName)});

  // The status reply shows the problem; after the folder is fixed a good round clears it.
  auto reply = a.h.call("sync_status").value();
  EXPECT_EQ(reply["state"], "error");
  EXPECT_EQ(reply["problem"]["kind"], "differentVault");
  // With the foreign file gone the folder is empty, and the next round may write this vault there.
  fs::remove(shared / std::string(kMainVaultName));
  EXPECT_EQ(a.h.call("sync_now").text, "null");
  reply = a.h.call("sync_status").value();
  EXPECT_EQ(reply["state"], "ok");
  EXPECT_TRUE(reply["problem"].is_null());
  EXPECT_TRUE(reply["lastOk"].is_number_unsigned());
}

TEST(FolderSync, EditsDuringRoundsAreNeverLost) {
  testing::TempDir shared("shared");
  Synced a(shared.path());
  test::open_new_vault(a.h);
  // Enough items that a round copies the vault in several turns of the lock.
  {
    std::vector<VaultItem> many;
    for (int i = 0; i < 1200; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "31000000-0000-4000-8000-%012d", i);
      many.push_back(test::login_item(id, "bulk"));
    }
    // The items are built before the lock is taken, so it is held only for the insertion. They go
    // directly into the open vault, without one edit command per item.
    std::lock_guard lock(a.h.state->session_mutex);
    put_vault_items(*a.h.state->session.vault, std::move(many), now_unix_ms());
  }
  // A sibling copy from another device, so rounds have something to merge.
  {
    std::lock_guard lock(a.h.state->session_mutex);
    // A copy of the open vault belongs to the same vault, so rounds merge it. A newly made vault
    // would end in differentVault, as in the test above.
    auto copy = copy_open_vault(*a.h.state->session.vault);
    set_vault_device(copy, "other-device", "Other");
    put_vault_item(copy, test::login_item("30000000-0000-4000-8000-000000000000", "from other"), now_unix_ms());
    ASSERT_TRUE(write_vault_file_atomic(shared.path(), "zupass-vault (other).zupass", serialize_sealed_vault(copy, now_unix_ms())));
  }
  std::atomic<bool> stop{false};
  // Rounds run back to back while the main thread edits, so edits land between the turns in which
  // a round holds the session lock. A round that wrote back an outdated copy would lose some of
  // them.
  std::thread syncer([&] {
    while (!stop.load()) sync_vault_folder(*a.h.state);
  });
  for (int i = 0; i < 40; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "40000000-0000-4000-8000-%012d", i);
    test::edit(a.h, test::login_item(id, "edit"), false);
  }
  stop.store(true);
  syncer.join();
  // The last concurrent round may have copied the vault before the final edits. This one runs with
  // no other thread left and carries them into the folder.
  sync_vault_folder(*a.h.state);
  // 1200 bulk items, 1 from the other device and 40 edits make 1241.
  EXPECT_EQ(test::item_count(a.h), 1241u);
  // The folder's file and the data folder's hold all of it too.
  for (const fs::path& p : {shared / std::string(kMainVaultName), a.h.dir / "vault.zupass"}) {
    auto file = parse_vault_file(test::file_bytes(p));
    ASSERT_TRUE(file) << p;
    EXPECT_EQ(file->items.size(), 1241u) << p;
  }
}

TEST(DataFolderSaves, AnOvertakenSaveIsSkipped) {
  CommandHarness h;
  test::open_new_vault(h);
  std::lock_guard lock(h.state->session_mutex);
  Session& s = h.state->session;
  // Sealing fixes the contents, writing comes later, and between the two another save can
  // overtake. Here the older seal lacks the item and the newer one has it.
  auto older = seal_vault_for_data_dir(s);
  ASSERT_TRUE(older);
  put_vault_item(*s.vault, test::login_item("32000000-0000-4000-8000-000000000000", "newer"), now_unix_ms());
  auto newer = seal_vault_for_data_dir(s);
  ASSERT_TRUE(newer);
  ASSERT_TRUE(write_pending_vault_save(*newer));
  // The newer save is already on disk, so this call must leave the file alone. It still reports
  // success, because what is stored is more recent than what was asked for.
  ASSERT_TRUE(write_pending_vault_save(*older));
  EXPECT_EQ(test::file_bytes(h.dir / "vault.zupass"), newer->text);
}

TEST(FolderSync, WatcherEventNames) {
  testing::TempDir shared("shared");
  Synced a(shared.path());
  struct Case {
    const char* name;
    FolderEvent::Kind kind;
    bool schedules;
  };
  // The name must begin with zupass-vault and end with .zupass, which admits copies such as the
  // phone's but not temporary files or names with a prefix. Plain access is ignored even for the
  // main file, otherwise reading it could start another round.
  const Case cases[] = {
      {"zupass-vault.zupass", FolderEvent::Kind::Change, true},
      {"zupass-vault (phone).zupass", FolderEvent::Kind::Change, true},
      {"zupass-vault.zupass", FolderEvent::Kind::Access, false},
      {"zupass-vault.zupass.tmp", FolderEvent::Kind::Change, false},
      {".zupass-vault.zupass.tmp", FolderEvent::Kind::Change, false},
      {"~zupass-vault.zupass", FolderEvent::Kind::Change, false},
      {"notes.txt", FolderEvent::Kind::Change, false},
  };
  for (const auto& c : cases) {
    const auto before = a.h.state->sync.generation.load();
    // None of these files exist on disk: the decision rests on the event's kind and the names
    // alone. The generation rises by one for each request scheduled.
    on_sync_folder_event(*a.h.state, FolderEvent{c.kind, {shared / c.name}});
    EXPECT_EQ(a.h.state->sync.generation.load() - before, c.schedules ? 1u : 0u) << c.name;
  }
  // The first vault name among several paths counts, once.
  const auto before = a.h.state->sync.generation.load();
  on_sync_folder_event(*a.h.state, FolderEvent{FolderEvent::Kind::Change,
                                               {shared / "a.txt", shared / "zupass-vault.zupass",
                                                shared / "zupass-vault 2.zupass"}});
  // A watcher error carries no paths and schedules nothing. Together with the event before it,
  // which names two vault files, the total is 1 + 0 = 1.
  on_sync_folder_event(*a.h.state, std::unexpected(std::string("overflow")));
  EXPECT_EQ(a.h.state->sync.generation.load() - before, 1u);
}

TEST(FolderSync, WatcherFollowsTheSettings) {
  testing::TempDir shared("shared");
  Synced a(shared.path(), true);
  watch_sync_folder(*a.h.state);
  EXPECT_NE(a.h.state->sync.watcher, nullptr);
  {
    // Writing the setting by hand does not reach the watcher. It changes only when
    // watch_sync_folder compares it with the settings again, after the braces have released the
    // lock.
    std::lock_guard lock(a.h.state->settings_mutex);
    a.h.state->settings.sync_watch = false;
  }
  watch_sync_folder(*a.h.state);
  EXPECT_EQ(a.h.state->sync.watcher, nullptr);
  {
    std::lock_guard lock(a.h.state->settings_mutex);
    a.h.state->settings.sync_watch = true;
    // Watching is on again but the folder is absent, as with an unplugged drive. The result is
    // simply no watcher.
    a.h.state->settings.sync_folder = (shared / "missing").string();
  }
  watch_sync_folder(*a.h.state);
  EXPECT_EQ(a.h.state->sync.watcher, nullptr);
}

TEST(FolderSyncCommands, StatusListsThisDeviceFirstThenNewest) {
  testing::TempDir shared("shared");
  Synced a(shared.path());
  test::open_new_vault(a.h);
  {
    std::lock_guard lock(a.h.state->session_mutex);
    auto& devices = a.h.state->session.vault->index.devices;
    // The times 100, 900 and 500 are chosen so that the expected New, Mid, Old matches neither the
    // order of the keys nor its reverse. Together with this device the list has 4 entries.
    devices["aaa"] = Device{1, "Old", 100, {}};
    devices["bbb"] = Device{1, "New", 900, {}};
    devices["ccc"] = Device{1, "Mid", 500, {}};
  }
  auto st = a.h.call("sync_status").value();
  ASSERT_EQ(st["devices"].size(), 4u);
  EXPECT_EQ(st["devices"][0]["this"], true);
  EXPECT_EQ(st["devices"][1]["name"], "New");
  EXPECT_EQ(st["devices"][2]["name"], "Mid");
  EXPECT_EQ(st["devices"][3]["name"], "Old");
  EXPECT_EQ(st["folder"], shared.path().string());
  // The reply's members keep their declared order.
  auto text = a.h.call("sync_status").text;
  // The state is an empty string because a folder is set but no round has run yet.
  EXPECT_TRUE(text.starts_with(R"({"state":"","folder":)")) << text;
  EXPECT_NE(text.find(R"("lastOk":null,"problem":null,"last":null,"devices":[{"id":)"), std::string::npos) << text;

  // The device list comes from the open vault, so locking empties it, and the state becomes
  // waiting although a folder is still set.
  a.h.call("lock");
  st = a.h.call("sync_status").value();
  EXPECT_EQ(st["state"], "waiting");
  EXPECT_TRUE(st["devices"].empty());
}

TEST(FolderSyncCommands, StopTurnsSyncOff) {
  testing::TempDir shared("shared");
  Synced a(shared.path());
  test::open_new_vault(a.h);
  EXPECT_EQ(a.h.call("sync_now").text, "null");
  EXPECT_EQ(a.status().state, "ok");
  EXPECT_EQ(a.h.call("sync_stop").text, "null");
  auto st = a.h.call("sync_status").value();
  EXPECT_EQ(st["state"], "off");
  EXPECT_TRUE(st["lastOk"].is_null());
  EXPECT_TRUE(st["last"].is_null());
  // Reads the file rather than the memory, to show that the choice outlasts a restart.
  // engineDeclined is saved with it.
  auto saved = json::parse(test::file_bytes(a.h.dir / "settings.json")).value();
  EXPECT_TRUE(saved["syncFolder"].is_null());
  EXPECT_EQ(saved["engineDeclined"], true);
  // The vault is still open, so the refusal is due to the missing folder alone.
  EXPECT_EQ(a.h.call("sync_overwrite_folder").text, "off");
}

TEST(FolderSyncCommands, SetFolderCases) {
  testing::TempDir shared("shared");
  CommandHarness h;
  test::open_new_vault(h);
  // A path no dialog handed out is refused.
  EXPECT_EQ(h.call("sync_set_folder", json::Value{{"path", shared.path().string()}}).text, "not_picked");
  const fs::path file = shared / "plain.txt";
  ASSERT_TRUE(write_file_atomic(file, "x"));
  // The pick lets the path through the first check, so the answer shows the second one: a picked
  // path must also be a directory.
  ASSERT_TRUE(test::pick(h, "folder", file).resolved);
  EXPECT_EQ(h.call("sync_set_folder", json::Value{{"path", file.string()}}).text, "not_a_folder");

  const fs::path damaged = shared / "damaged";
  fs::create_directories(damaged);
  ASSERT_TRUE(write_file_atomic(damaged / std::string(kMainVaultName), "not json"));
  ASSERT_TRUE(test::pick(h, "folder", damaged).resolved);
  // Choosing a folder with an unreadable vault file is refused and nothing is saved. This differs
  // from a round in a folder already set, which keeps the bytes and replaces the file.
  EXPECT_EQ(h.call("sync_set_folder", json::Value{{"path", damaged.string()}}).text, R"({"kind":"damaged"})");
  EXPECT_FALSE(h.state->settings_copy().sync_folder);

  const fs::path empty = shared / "empty";
  fs::create_directories(empty);
  ASSERT_TRUE(test::pick(h, "folder", empty).resolved);
  EXPECT_EQ(h.call("sync_set_folder", json::Value{{"path", empty.string()}}).text, R"({"ok":true})");
  EXPECT_EQ(h.state->settings_copy().sync_folder, empty.string());
  // The first round has written the vault by the time the command answers.
  EXPECT_TRUE(fs::exists(empty / std::string(kMainVaultName)));
  // The same vault's folder again: accepted.
  EXPECT_EQ(h.call("sync_set_folder", json::Value{{"path", empty.string()}}).text, R"({"ok":true})");
  // Locked, any folder with a vault file asks to join.
  h.call("lock");
  // While locked the program has no open vault to compare with, so even the folder of its own
  // vault leads to a join request.
  auto join = h.call("sync_set_folder", json::Value{{"path", empty.string()}}).value();
  EXPECT_TRUE(join.contains("join"));
}

TEST(FolderSyncCommands, JoinCases) {
  testing::TempDir shared("shared");
  CommandHarness owner;
  const std::string recovery = test::open_new_vault(owner);
  for (int i = 0; i < 3; ++i)
    test::edit(owner, test::login_item("50000000-0000-4000-8000-00000000000" + std::to_string(i), "o"), false);
  // The owner's file is copied in by hand, so the owner takes no part in any sync and the folder
  // holds exactly its three items.
  ASSERT_TRUE(write_file_atomic(shared / std::string(kMainVaultName), test::file_bytes(owner.dir / "vault.zupass")));

  CommandHarness h;
  const fs::path folder = shared.path();
  ASSERT_TRUE(test::pick(h, "folder", folder).resolved);
  auto join = [&](json::Value args) { return h.call("sync_join", json::Value{{"args", std::move(args)}}); };
  EXPECT_EQ(join({{"path", folder.string()}, {"password", "nope"}, {"mode", "replace"}}).text, "wrong");
  // The password is wrong too, yet the answer concerns the recovery key: when one is given, its
  // form is checked first.
  EXPECT_EQ(join({{"path", folder.string()}, {"password", "x"}, {"recoveryKey", "ABCD"}, {"mode", "replace"}}).text,
            "bad_format");
  testing::TempDir empty("empty");
  ASSERT_TRUE(test::pick(h, "folder", empty.path()).resolved);
  EXPECT_EQ(join({{"path", empty.path().string()}, {"mode", "replace"}}).text, "no_vault");
  // Array form: four elements; three are refused with the record's length message.
  auto three = join(json::Value::array({folder.string(), "x", nullptr}));
  // The array form is positional: path, password, recovery key, mode. An unused key still needs
  // its null, and leaving out the mode makes the record too short.
  EXPECT_NE(three.text.find("struct JoinArgs with 4 elements"), std::string::npos) << three.text;
  EXPECT_EQ(join({{"password", "x"}, {"mode", "merge"}}).text.find("missing field `path`") != std::string::npos, true);

  // Merge while a vault with two items of its own is open.
  test::open_new_vault(h);
  test::edit(h, test::login_item("60000000-0000-4000-8000-000000000000", "mine"), false);
  test::edit(h, test::login_item("60000000-0000-4000-8000-000000000001", "mine"), false);
  auto merged = join(json::Value::array({folder.string(), std::string(test::kPassword), nullptr, "merge"}));
  // In a merge, added counts the items this computer brings: its 2 join the owner's 3, which makes
  // 5.
  EXPECT_EQ(merged.text, R"({"added":2})");
  EXPECT_EQ(test::item_count(h), 5u);
  EXPECT_EQ(h.state->settings_copy().sync_folder, folder.string());
  EXPECT_FALSE(h.call("app_info").value()["mustChangePassword"].get<bool>());

  // Replace with the recovery key: this computer's items are gone, a new password is asked for.
  auto replaced = join({{"path", folder.string()}, {"recoveryKey", recovery}, {"mode", "replace"}});
  // The folder's file still holds only the owner's three items, so replacing takes the count from
  // 5 back to 3, and nothing of this computer's is added.
  EXPECT_EQ(replaced.text, R"({"added":0})");
  EXPECT_EQ(test::item_count(h), 3u);
  EXPECT_TRUE(h.call("app_info").value()["mustChangePassword"].get<bool>());

  // Locked with a vault file here: only an explicit replace may take its place.
  h.call("lock");
  // The password is right, but a locked vault cannot be read for a merge, and taking its place
  // would lose its items without the user having asked for it.
  EXPECT_EQ(join({{"path", folder.string()}, {"password", std::string(test::kPassword)}, {"mode", "merge"}}).text,
            "vault_exists");
}

TEST(FolderSyncCommands, TheSavedSyncFolderJoinsWithoutAPick) {
  testing::TempDir shared("shared");
  CommandHarness owner;
  test::open_new_vault(owner);
  test::edit(owner, test::login_item("70000000-0000-4000-8000-000000000000", "theirs"), false);
  ASSERT_TRUE(write_file_atomic(shared / std::string(kMainVaultName), test::file_bytes(owner.dir / "vault.zupass")));

  // A folder the program saved (as the engine adoption does), never picked in this run.
  CommandHarness h;
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.sync_folder = shared.path().string();
  }
  auto args = [&](const fs::path& p) {
    return json::Value{{"args", {{"path", p.string()}, {"password", std::string(test::kPassword)}, {"mode", "replace"}}}};
  };
  // Paths the page makes up are still refused.
  testing::TempDir other("other");
  ASSERT_TRUE(write_file_atomic(other / std::string(kMainVaultName), test::file_bytes(owner.dir / "vault.zupass")));
  // Three near misses: a real vault in an unpicked folder, a path below the saved one, and the
  // saved path with a slash added. The last shows that the saved folder is matched by its exact
  // text.
  for (const fs::path& made_up : {other.path(), shared.path() / "sub", fs::path(shared.path().string() + "/")}) {
    EXPECT_EQ(h.call("sync_join", args(made_up)).text, "not_picked") << made_up;
    EXPECT_EQ(h.call("sync_set_folder", json::Value{{"path", made_up.string()}}).text, "not_picked") << made_up;
  }
  auto set = h.call("sync_set_folder", json::Value{{"path", shared.path().string()}});
  ASSERT_TRUE(set.resolved) << set.text;
  // No vault is open here, so the saved folder passes the path check and then asks to join like a
  // picked one.
  EXPECT_TRUE(set.value().contains("join"));
  EXPECT_EQ(h.call("sync_join", args(shared.path())).text, R"({"added":0})");
  EXPECT_TRUE(test::has_item(h, "70000000-0000-4000-8000-000000000000"));
}

TEST(FolderSyncCommands, OverwriteFolderKeepsWhatItReplaces) {
  testing::TempDir shared("shared");
  Synced a(shared.path());
  EXPECT_EQ(a.h.call("sync_overwrite_folder").text, "locked");
  test::open_new_vault(a.h);
  // The format name is right but the version is 9. Such a file names no other vault, so
  // overwriting is allowed, provided that its bytes are kept.
  const std::string old = "{\"format\":\"zupass-vault\",\"version\":9}";
  ASSERT_TRUE(write_file_atomic(shared / std::string(kMainVaultName), old));
  EXPECT_EQ(a.h.call("sync_overwrite_folder").text, "null");
  EXPECT_TRUE(parse_vault_file(test::file_bytes(shared / std::string(kMainVaultName))));
  int kept = 0;
  // Exactly one kept file is expected in the data folder, with the old bytes unchanged.
  for (auto& e : fs::directory_iterator(a.h.dir.path())) {
    if (!e.path().filename().string().starts_with("overwritten-")) continue;
    ++kept;
    EXPECT_EQ(test::file_bytes(e.path()), old);
  }
  EXPECT_EQ(kept, 1);

  // Another vault's file is left alone.
  CommandHarness other;
  test::open_new_vault(other);
  const std::string foreign = test::file_bytes(other.dir / "vault.zupass");
  ASSERT_TRUE(write_file_atomic(shared / std::string(kMainVaultName), foreign));
  // Overwriting is meant for files that cannot be used, not for taking over someone else's vault:
  // a readable file with another id is refused before anything is written.
  EXPECT_EQ(a.h.call("sync_overwrite_folder").text, "different_vault");
  EXPECT_EQ(test::file_bytes(shared / std::string(kMainVaultName)), foreign);
}

}  // namespace
}  // namespace zu::pass
