// Locking and the idle watcher without any bus: the session-event rule, the
// idle and resume limits on an injected clock, one "locked" per lock, quitting,
// and the coalesced folder-sync requests.
#include "zu/pass/shell/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "shell_fixture.hpp"
#include "zu/clock.hpp"
#include "zu/pass/shell/watchers.hpp"
#include "zu/testing/env.hpp"

namespace {

using namespace zu::pass;
using zu::test::ShellFixture;

// Drives the locking functions directly on a ShellFixture and reads the outcome from the vault,
// the log, the events and the auto-unlock flag. Session events go through lock_with_reason, which
// locks fully, softly or not at all; inactivity_cycle looks at the time since the last activity
// and since its previous run, and tries to reopen after a soft lock. A full lock disarms the
// automatic unlock, a soft one leaves it armed. Folder syncs are numbered requests, of which the
// newest is carried out.
struct RuleCase {
  bool lock_on_session_lock;
  // Empty counts like false: the fifth row has the file but no value, and nothing happens.
  std::optional<bool> remember;
  // Whether remember.bin exists. A soft lock needs it besides the setting, so the fourth row, with
  // the setting alone, does nothing.
  bool remember_file;
  const char* log_line;  // null: nothing happens
  // Also true where nothing happens, since the flag is then left as it was.
  bool armed_after;
};

TEST(Lock, SessionEventRuleTable) {
  const RuleCase cases[] = {
      {true, std::nullopt, false, "bloqueo: suspensión", false},
      {true, true, true, "bloqueo: suspensión", false},
      {false, true, true, "bloqueo suave: suspensión", true},
      {false, true, false, nullptr, true},
      {false, std::nullopt, true, nullptr, true},
      {false, false, true, nullptr, true},
  };
  for (const auto& c : cases) {
    ShellFixture f;
    f.state->settings.lock_on_session_lock = c.lock_on_session_lock;
    f.state->settings.remember_device = c.remember;
    if (c.remember_file) std::ofstream(f.dir.path() / "remember.bin") << "x";
    // A non-zero start makes it visible that a soft lock sets this back to 0.
    f.state->auto_unlock_not_before_ms = 99;
    f.open_vault();
    lock_with_reason(*f.state, "suspensión");
    if (c.log_line) {
      EXPECT_FALSE(f.state->vault_open());
      EXPECT_EQ(f.log_count(c.log_line), 1u);
      EXPECT_EQ(f.events_seen(), std::vector<std::string>{"locked"});
      EXPECT_EQ(f.log_count("bóveda bloqueada"), 1u);
    } else {
      EXPECT_TRUE(f.state->vault_open());
      EXPECT_TRUE(f.events_seen().empty());
    }
    EXPECT_EQ(f.state->auto_unlock_armed.load(), c.armed_after);
    if (c.log_line && c.armed_after) {
      EXPECT_EQ(f.state->auto_unlock_not_before_ms.load(), 0);
    }
    // Nothing open: nothing logged, nothing emitted.
    lock_with_reason(*f.state, "suspensión");
    EXPECT_LE(f.events_seen().size(), 1u);
  }
}

TEST(Lock, IdleAndResumeOnAnInjectedClock) {
  std::atomic<std::int64_t> wall{1'700'000'000'000};
  zu::ScopedClock clock([&] { return wall.load(); });
  struct Step {
    std::uint32_t autolock_min;
    std::int64_t since_activity;
    std::int64_t since_prev;
    const char* log_line;
  };
  // Both limits are exclusive. Five minutes are 300,000 ms: exactly that stays open, 300,001
  // locks. A gap of 30,000 ms between cycles stays open, 30,001 locks. An autolock_min of 0 turns
  // off the idle limit but not the resume one.
  const Step steps[] = {
      {5, 5 * 60'000, 2'000, nullptr},
      {5, 5 * 60'000 + 1, 2'000, "bloqueo por inactividad"},
      {0, 100 * 60'000, 2'000, nullptr},
      {5, 1'000, 30'000, nullptr},
      {5, 1'000, 30'001, "bloqueo: al volver de la suspensión"},
      {0, 1'000, 30'001, "bloqueo: al volver de la suspensión"},
      {5, -50'000, -40'000, nullptr},  // the clock went back
  };
  for (const auto& s : steps) {
    ShellFixture f;
    f.state->settings.autolock_min = s.autolock_min;
    f.open_vault();
    std::int64_t now = wall.load();
    // The clock stands still and the earlier moments are moved instead; a negative distance puts
    // them in the future.
    f.state->last_activity_ms = now - s.since_activity;
    std::int64_t prev = now - s.since_prev;
    inactivity_cycle(*f.state, prev);
    // prev goes in and out: the cycle leaves the current time in it, from which the next one
    // measures its gap.
    EXPECT_EQ(prev, now);
    if (s.log_line) {
      EXPECT_FALSE(f.state->vault_open()) << s.log_line;
      EXPECT_EQ(f.log_count(s.log_line), 1u) << f.log_text();
      EXPECT_FALSE(f.state->auto_unlock_armed.load());
    } else {
      EXPECT_TRUE(f.state->vault_open()) << s.since_activity << " " << s.since_prev;
    }
  }
}

TEST(Lock, SoftLockReopensThroughTheAutoUnlockWhenBack) {
  ShellFixture f;
  f.state->settings.lock_on_session_lock = false;
  f.state->settings.remember_device = true;
  std::ofstream(f.dir.path() / "remember.bin") << "x";
  std::atomic<int> attempts{0};
  f.state->services.try_auto_unlock = [&](AppState& app, bool at_startup, std::chrono::milliseconds wait) {
    EXPECT_FALSE(at_startup);
    EXPECT_EQ(wait.count(), 10);
    ++attempts;
    // The stub clears the flag but leaves the vault closed, so the second cycle meets a locked
    // vault with nothing armed.
    app.auto_unlock_armed.exchange(false);
    return true;
  };
  // No session bus: no screen saver answers, and none was seen.
  zu::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (f.dir.path() / "no-bus").string());
  f.open_vault();
  lock_with_reason(*f.state, "salvapantallas activo");
  ASSERT_FALSE(f.state->vault_open());
  std::int64_t prev = zu::now_ms();
  inactivity_cycle(*f.state, prev);
  EXPECT_EQ(attempts.load(), 1);
  inactivity_cycle(*f.state, prev);  // one soft lock, one reopening
  EXPECT_EQ(attempts.load(), 1);
}

TEST(Lock, LockOnceQuitWipesWithoutEvent) {
  ShellFixture f;
  f.open_vault();
  // Belongs to the open session, so locking has to clear it.
  f.state->session.must_change_password = true;
  lock_vault(*f.state);
  lock_vault(*f.state);
  EXPECT_EQ(f.events_seen(), std::vector<std::string>{"locked"});
  EXPECT_EQ(f.log_count("bóveda bloqueada"), 1u);
  EXPECT_FALSE(f.state->session.must_change_password);
  f.open_vault();
  quit_app(*f.state);
  EXPECT_FALSE(f.state->vault_open());
  EXPECT_TRUE(f.state->quitting.load());
  // Still the single event from the first lock: quitting closes the vault without emitting or
  // logging another.
  EXPECT_EQ(f.events_seen(), std::vector<std::string>{"locked"});
  EXPECT_EQ(f.exits, std::vector<int>{0});
  EXPECT_EQ(f.log_count("bóveda bloqueada"), 1u);
}

TEST(Lock, NewestFolderSyncRequestWins) {
  ShellFixture f;
  std::atomic<int> syncs{0};
  f.state->services.sync_vault_folder = [&](AppState&) { ++syncs; };
  // No sync folder: no request, the counter stays.
  schedule_folder_sync(*f.state, 0);
  EXPECT_EQ(f.state->sync.generation.load(), 0u);
  f.state->settings.sync_folder = "";
  // These take the numbers 1 to 3. The 200 ms request after them becomes 4 and is due first.
  for (int i = 0; i < 3; ++i) emit_vault_changed(*f.state);  // 1,500 ms each
  schedule_folder_sync(*f.state, 200);
  ASSERT_TRUE(zu::test::wait_for([&] { return syncs.load() == 1; }));
  EXPECT_EQ(f.state->sync.generation.load(), 4u);
  // The 1,500 ms threads find a newer request and end without syncing.
  delayed_folder_sync(*f.state, 0, 1);
  EXPECT_EQ(syncs.load(), 1);
  // One event for each emit_vault_changed; scheduling and running a sync add none.
  EXPECT_EQ(f.events_seen().size(), 3u);
}

}  // namespace
