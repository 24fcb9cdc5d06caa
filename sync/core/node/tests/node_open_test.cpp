// Opening a node, its live-session registry and notifiers, and app folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "node_fixture.hpp"
#include "zu/clock.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/sync/store/secrets_files.hpp"

namespace zu::sync {
namespace {

using testing::FakeSession;
using testing::TestNode;

// Opens nodes on temporary folders and checks both what they leave on disk and what they load back
// from it. The registry and notifier tests need no node: they follow registrations through scopes
// and moves, and signals through taking and waiting. The folder tests put fake sessions into the
// node's session table, switch or register an app, and read the effects from the close codes, the
// folder generation and the scan queue. File modes are compared on the permission bits alone, with
// the file type masked off.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(NodeOpen, AFirstStartMakesAPrivateFolderAndNoGroup) {
  ::zu::testing::TempDir dir("zu-node");
  // With umask 022 a plain mkdir would give 0755 and a plain new file 0644, so the 0700 and 0600
  // below have to be asked for by the node. The umask belongs to the whole process and is put back
  // before the first ASSERT, which could leave the test early.
  const mode_t old_mask = ::umask(022);
  auto config = testing::node_config(dir.path() / "deep", "A");
  auto node = node_open(config, ::zu::testing::test_pool());
  ::umask(old_mask);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(mode_of(config.data_dir), 0700u);
  EXPECT_TRUE(std::filesystem::exists(config.data_dir / "identity.key"));
  EXPECT_EQ(mode_of(config.data_dir / "secrets.json"), 0600u);
  EXPECT_FALSE((*node)->keyring);
  EXPECT_TRUE(node_group_snapshot(**node).group.empty());
  EXPECT_FALSE((*node)->self_revoked.load());
  EXPECT_FALSE(node_has_group(**node));
  EXPECT_EQ((*node)->device_id.size(), 16u);
  EXPECT_EQ((*node)->key_hex.size(), 64u);
  EXPECT_GT((*node)->started_at, 0);
}

TEST(NodeOpen, KeysWithoutALogAreNoGroup) {
  TestNode a("A");
  ASSERT_TRUE(node_create_group(*a));
  {
    // Only the database loses the group; the keys in secrets.json stay. The block releases the
    // database lock before reopen() destroys the engine that owns it.
    auto g = a->engine->lock_db();
    ASSERT_TRUE(db_clear_group_tables(g.db));
  }
  a.reopen();
  EXPECT_TRUE(a->keyring);
  EXPECT_TRUE(node_group_snapshot(*a).group.empty());
  // An empty log must not be read as this device having been removed from the group.
  EXPECT_FALSE(a->self_revoked.load());
  EXPECT_FALSE(node_has_group(*a));
}

TEST(NodeOpen, KeysThatDoNotBuildAKeyringStopTheOpening) {
  TestNode a("A");
  ASSERT_TRUE(node_create_group(*a));
  Secrets s = a->secrets;
  auto& epochs = s.group->epochs;
  // The entry is copied before clear() destroys it, then filed under a fingerprint that does not
  // belong to it. The key material itself is unchanged, so the mismatch alone has to stop the
  // opening.
  auto entry = epochs.begin()->second;
  epochs.clear();
  epochs.emplace("0000000000000000", entry);
  a.node.reset();
  ASSERT_TRUE(save_secrets(a.data(), s));
  auto node = node_open(testing::node_config(a.dir.path(), "A"), ::zu::testing::test_pool());
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "huella de época que no casa");
}

TEST(NodeOpen, LiveSessionRegistry) {
  auto registry = std::make_shared<LiveSessions>();
  {
    auto one = node_hello_register_session(registry, "DEV");
    {
      auto two = node_hello_register_session(registry, "DEV");
      EXPECT_EQ(registry->counts().at("DEV"), 2u);
    }
    EXPECT_EQ(registry->counts().at("DEV"), 1u);
  }
  // The last registration to end removes the device's entry instead of leaving it with a count of
  // 0.
  EXPECT_TRUE(registry->counts().empty());
}

TEST(NodeOpen, LiveSessionRegistryKeepsEachSessionsStart) {
  std::int64_t now = 1'000'000;
  // The clock reads now by reference, so assigning to now moves the time for later registrations.
  ScopedClock clock([&] { return now; });
  auto registry = std::make_shared<LiveSessions>();
  auto first = std::make_optional(node_hello_register_session(registry, "DEV"));
  now = 2'000'000;
  auto second = node_hello_register_session(registry, "DEV");
  auto other = node_hello_register_session(registry, "OTHER");
  // DEV has sessions from 1,000,000 and 2,000,000, and the earlier start is the one reported.
  EXPECT_EQ(registry->started_ms(), (std::map<std::string, std::int64_t>{{"DEV", 1'000'000}, {"OTHER", 2'000'000}}));
  // The older session ends: the device's time runs from the one still live.
  first.reset();
  EXPECT_EQ(registry->started_ms().at("DEV"), 2'000'000);
  EXPECT_EQ(registry->counts().at("DEV"), 1u);
  // A moved registration releases once.
  auto moved = std::move(other);
  { auto gone = std::move(moved); }
  EXPECT_FALSE(registry->started_ms().contains("OTHER"));
  EXPECT_EQ(registry->counts().size(), 1u);
}

TEST(NodeOpen, NotifierKeepsOneSignal) {
  Notifier n;
  EXPECT_FALSE(n.take());
  n.signal();
  n.signal();
  // Two signals before the wait count as one. The wait finds it pending and uses it up, so the
  // take() after it gets nothing; the 60 seconds are only an upper limit.
  EXPECT_TRUE(n.wait_for(std::chrono::seconds(60)));
  EXPECT_FALSE(n.take());
}

struct Folders {
  TestNode a{"A"};
  std::vector<std::shared_ptr<FakeSession>> live;
  AppRef pass{"pass", "Zu Pass"}, test{"test", "Zu Sync Test"};

  // Each round needs new sessions, because a FakeSession keeps its first close code and ignores
  // later ones: a reused one would still show the code of the round before.
  void connect_two() {
    live.clear();
    std::lock_guard lock(a->sessions_mu);
    a->sessions.clear();
    for (const char* id : {"PEER000000000001", "PEER000000000002"}) {
      live.push_back(std::make_shared<FakeSession>());
      a->sessions[id] = live.back();
    }
  }
  // True for an empty list as well, so connect_two() has to run first. Code 0 means a session that
  // nobody closed.
  bool all_closed_with(std::uint32_t code) {
    return std::all_of(live.begin(), live.end(), [&](const auto& s) { return s->closed_with().first == code; });
  }
};

TEST(NodeFolders, EnablingMakesAGroup) {
  Folders f;
  ASSERT_FALSE(node_has_group(*f.a));
  ASSERT_TRUE(node_set_folder_enabled(*f.a, f.test, true));
  EXPECT_TRUE(node_has_group(*f.a));
}

TEST(NodeFolders, EnablingAndDisablingRestartEveryPeer) {
  Folders f;
  ASSERT_TRUE(node_create_group(*f.a));  // its application would close sessions of strangers
  {
    auto g = f.a->engine->lock_db();
    ASSERT_TRUE(db_add_peer(g.db, "PEER000000000001", std::string(64, 'a')));
    // A sequence above zero makes the reset visible: enabling a folder has to bring it from 40
    // back to 0, not just close the sessions.
    ASSERT_TRUE(db_raise_remote_seq(g.db, "PEER000000000001", 40));
  }
  f.connect_two();
  auto path = node_set_folder_enabled(*f.a, f.pass, true);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, f.a->engine->config().root / "Zu Pass");
  EXPECT_EQ(mode_of(*path), 0700u) << "the vault's folder is private";
  EXPECT_TRUE(f.all_closed_with(kCloseFoldersChanged));
  EXPECT_EQ(f.live[0]->closed_with().second, "folders changed");
  EXPECT_EQ(f.a->folder_generation.load(), 1u);
  EXPECT_TRUE(f.a->scan_queue.snapshot().contains("pass"));
  EXPECT_TRUE(f.a->scan_queue.take_signal());
  {
    auto g = f.a->engine->lock_db();
    const auto peer = db_get_peer(g.db, "PEER000000000001");
    ASSERT_TRUE(peer && *peer);
    EXPECT_EQ((*peer)->remote_seq, 0);
  }

  f.connect_two();
  // Enabling a folder that is already enabled is not skipped: the sessions close again and the
  // generation goes from 1 to 2.
  ASSERT_TRUE(node_set_folder_enabled(*f.a, f.pass, true));
  EXPECT_TRUE(f.all_closed_with(kCloseFoldersChanged));
  EXPECT_EQ(f.a->folder_generation.load(), 2u);

  std::filesystem::create_directories(*path / "kept");
  f.connect_two();
  ASSERT_TRUE(node_set_folder_enabled(*f.a, f.pass, false));
  EXPECT_TRUE(std::filesystem::exists(*path / "kept")) << "disabling deletes nothing";
  EXPECT_TRUE(f.all_closed_with(kCloseFoldersChanged));
  EXPECT_EQ(f.a->folder_generation.load(), 3u);
  auto g = f.a->engine->lock_db();
  EXPECT_TRUE(db_enabled_folders(g.db)->empty());
}

TEST(NodeFolders, RegisteringAnApp) {
  Folders f;
  ASSERT_TRUE(node_create_group(*f.a));
  auto first = node_register_app(*f.a, f.test);
  ASSERT_TRUE(first) << first.error().text();
  // The second value tells whether the app was registered before: false here, true for both later
  // calls, even when the folder has to be made again.
  EXPECT_FALSE(first->second);
  EXPECT_TRUE(std::filesystem::is_directory(first->first));
  f.connect_two();
  // Emptying the queue drops what the first registration left there, so that anything found later
  // comes from the calls below.
  f.a->scan_queue.take_all();
  const auto generation = f.a->folder_generation.load();

  auto again = node_register_app(*f.a, f.test);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second);
  EXPECT_TRUE(f.a->scan_queue.snapshot().empty()) << "the folder is there: nothing to do";

  std::filesystem::remove_all(first->first);
  auto recreated = node_register_app(*f.a, f.test);
  ASSERT_TRUE(recreated);
  EXPECT_TRUE(recreated->second);
  EXPECT_TRUE(std::filesystem::is_directory(first->first));
  EXPECT_TRUE(f.a->scan_queue.snapshot().contains("test"));
  EXPECT_TRUE(f.all_closed_with(0)) << "peers are not disturbed";
  EXPECT_EQ(f.a->folder_generation.load(), generation);
}

TEST(NodeFolders, OwnAddresses) {
  TestNode a("A");
  // The answer is the advertise entry that node_config sets, turned back into text.
  EXPECT_EQ(node_own_addresses(*a), std::vector<std::string>{"127.0.0.1:47830"});
}

}  // namespace
}  // namespace zu::sync
