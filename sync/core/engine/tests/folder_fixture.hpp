// A real engine over a fresh data folder and sync root, for the tests of the
// scan, the trash and the conflict-copy clean-up.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/sqlite.hpp"
#include "device_fixture.hpp"

namespace zu::sync::testing {

namespace fs = std::filesystem;

// Collects the log lines while alive.
class LogCapture {
 public:
  // The sink captures this, so the object must stay where it is while installed. The on_line_
  // callback runs with mu_ held, and mu_ is not recursive: a callback that calls lines(), has() or
  // on_line() on the same capture would deadlock.
  LogCapture() {
    set_log_sink([this](LogLevel level, std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(level, std::string(text));
      if (on_line_) on_line_(level, text);
    });
  }
  // Replaces the sink that points to this object before its members go.
  ~LogCapture() { set_log_sink({}); }
  std::vector<std::pair<LogLevel, std::string>> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches level and whole text exactly, on a copy of the lines, so the lock is not held while
  // comparing.
  bool has(LogLevel level, std::string_view text) const {
    for (const auto& [l, t] : lines())
      if (l == level && t == text) return true;
    return false;
  }
  void on_line(std::function<void(LogLevel, std::string_view)> f) {
    std::lock_guard lock(mu_);
    on_line_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
  std::function<void(LogLevel, std::string_view)> on_line_;
};

// Base for tests that run one engine on real files. SetUp picks the app before it builds the
// engine and makes the app's folder last, since app_dir() depends on app_. Tests may call
// reset_engine() again to reopen the same data folder, as after a restart.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "data");
    app_ = *find_app_manifest("test");
    reset_engine();
    fs::create_directories(app_dir());
  }
  void TearDown() override { engine_.reset(); }

  // Lets go of the old engine before the new one opens the same database and store. Group keys are
  // made on the first call and reused afterwards, so a reopened engine can still open chunks
  // sealed earlier. The tweak sees the configuration after the defaults are set and before
  // anything is opened.
  void reset_engine(const std::function<void(EngineConfig&)>& tweak = {}) {
    engine_.reset();
    const GroupKeys keys = have_keys_ ? keys_ : keyring_to_group_keys(new_group_keys());
    keys_ = keys;
    have_keys_ = true;
    engine_ = make_engine(keys, tweak);
    ring_ = *engine_group_keyring(*engine_);
  }

  // Builds an engine on the same data folder without touching engine_. Passing no keys gives an
  // engine without a group; kMe is its own device and kOther is known to it as "Laptop".
  std::shared_ptr<FolderEngine> make_engine(std::optional<GroupKeys> keys,
                                            const std::function<void(EngineConfig&)>& tweak = {}) {
    EngineConfig config;
    config.data_dir = base_ / "data";
    config.root = base_ / "root";
    config.name = "Office PC";
    if (tweak) tweak(config);
    auto db = db_open(config.data_dir, 1);
    EXPECT_TRUE(db) << db.error().text();
    auto store = store_open(config.data_dir);
    EXPECT_TRUE(store) << store.error().text();
    GroupNames names;
    names.members[kOther] = "Laptop";
    return engine_new(config, std::move(*db), std::move(*store), std::move(keys), names, kMe, *pool_);
  }

  fs::path app_dir() const { return base_ / "root" / app_.dir; }
  fs::path app_dir(const AppManifest& m) const { return base_ / "root" / m.dir; }
  std::string put(const std::string& rel, const std::string& content) { return put_in(app_, rel, content); }
  std::string put_in(const AppManifest& m, const std::string& rel, const std::string& content) {
    const fs::path p = app_dir(m) / rel;
    // Missing parent folders are made first, so rel may name a nested path.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Uses lstat, so a symbolic link yields its own inode and not its target's. A path that can't be
  // read gives 0.
  static std::uint64_t inode(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::optional<FileRow> row(const std::string& rel) { return row_in(app_, rel); }
  std::optional<FileRow> row_in(const AppManifest& m, const std::string& rel) {
    // The guard stays until the row has been copied out.
    auto g = engine_->lock_db();
    return *db_get_file(g.db, m.id, rel);
  }
  RecordOutcome record(const std::string& rel) {
    // row() takes and releases the database lock while the arguments are evaluated, so the lock is
    // not held when the engine starts recording.
    auto r = engine_record_local_file(*engine_, ring_, app_, rel, row(rel));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RecordOutcome::Unstable;
  }
  std::vector<TrashEntry> trash(std::optional<std::string> path = std::nullopt) {
    auto g = engine_->lock_db();
    std::optional<std::string_view> p;
    // The view points into the path parameter, which outlives the query.
    if (path) p = *path;
    return *db_list_trash(g.db, std::nullopt, p);
  }
  std::vector<HeldEntry> held() {
    auto g = engine_->lock_db();
    return *db_list_held(g.db, std::nullopt);
  }
  // Rows written behind the engine's back, through a connection of the
  // test's own to the same file; the engine's waits on its mutex meanwhile.
  void sql(const std::string& text) {
    auto g = engine_->lock_db();
    auto conn = sql::Connection::open(engine_->config().data_dir / kStateDbFile);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->set_busy_timeout(kStateDbBusyTimeoutMs));
    auto st = conn->exec_batch(text);
    ASSERT_TRUE(st) << st.error().text();
  }
  // Content put into the chunk store, described as a record of another device.
  FileRec foreign(const std::string& rel, const std::string& content, std::int64_t at = 1'000) {
    // Lies beside the sync root, not in it, so the file itself is never part of the app's folder;
    // only its chunks reach the store.
    const fs::path outside = base_ / "outside";
    std::ofstream(outside, std::ios::binary | std::ios::trunc) << content;
    auto c = *engine_chunk_file(*engine_, ring_, outside.string());
    FileRec r;
    r.folder = app_.id;
    r.path = rel;
    r.size = c->size;
    r.sha = c->sha;
    r.chunks = c->chunks;
    // Names kOther alone, so against a row that counts only kMe's changes, such as {kMe: 1},
    // neither vector covers the other and the two are concurrent.
    r.vv = {{kOther, 3}};
    r.by = kOther;
    r.at = at;
    return r;
  }
  static std::string sha_hex(const std::string& s) { return hex_encode(crypto::sha256(s)); }

  // Every event waiting for the receiver.
  static std::vector<Event> drain(EventBroadcast::Receiver& r) {
    // Stops at the first result that is not an event. That includes Lagged, so after an overflow
    // the events that remain are left unread.
    std::vector<Event> out;
    for (;;) {
      auto got = r.try_recv();
      if (got.kind != EventBroadcast::Received::Kind::Event) return out;
      out.push_back(std::move(got.event));
    }
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
  // engine that works in it.
  zu::testing::TempDir tmp_{"zu-folder"};
  fs::path base_ = tmp_.path();
  // What engines made from now on run their file work on.
  BlockingPool* pool_ = &::zu::testing::test_pool();
  std::shared_ptr<FolderEngine> engine_;
  Keyring ring_;
  GroupKeys keys_;
  bool have_keys_ = false;
  AppManifest app_;
};

}  // namespace zu::sync::testing
