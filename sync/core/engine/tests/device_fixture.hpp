// A real device for engine tests: its own data folder (state.db, chunk store)
// and sync root, an engine in a given group, and helpers to change files and
// to hand records and chunks to another device directly, as a peer would.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync::testing {

namespace fs = std::filesystem;

inline constexpr const char* kMe = "devaaaa";
inline constexpr const char* kOther = "devbbbb";

struct Device {
  Device(const fs::path& base, std::string id, std::string name, const GroupKeys& keys, std::string app_id = "test")
      : base(base), id(std::move(id)) {
    fs::create_directories(base / "data");
    EngineConfig config;
    config.data_dir = base / "data";
    config.root = base / "root";
    config.name = std::move(name);
    auto db = db_open(config.data_dir, 1);
    EXPECT_TRUE(db) << db.error().text();
    auto store = store_open(config.data_dir);
    EXPECT_TRUE(store) << store.error().text();
    engine = engine_new(config, std::move(*db), std::move(*store), keys, GroupNames{}, this->id,
                        ::zu::testing::test_pool());
    ring = *engine_group_keyring(*engine);
    app = *find_app_manifest(app_id);
    fs::create_directories(dir());
    auto g = engine->lock_db();
    EXPECT_TRUE(db_set_folder_enabled(g.db, app.id, true, 1));
  }

  fs::path dir() const { return base / "root" / app.dir; }
  fs::path at(const std::string& rel) const { return dir() / rel; }

  void put(const std::string& rel, const std::string& content) const {
    const fs::path p = at(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  std::string read(const std::string& rel) const { return read_path(at(rel)); }
  static std::string read_path(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(at(rel))); }

  std::optional<FileRow> row(const std::string& rel) const {
    auto g = engine->lock_db();
    auto r = db_get_file(g.db, app.id, rel);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
  std::vector<FileRow> rows() const {
    auto g = engine->lock_db();
    return *db_list_folder_files(g.db, app.id);
  }
  std::vector<HeldEntry> held() const {
    auto g = engine->lock_db();
    return *db_list_held(g.db, std::string_view(app.id));
  }
  std::vector<PendingEntry> pending() const {
    auto g = engine->lock_db();
    return *db_list_pending(g.db);
  }
  std::vector<TrashEntry> trash(std::optional<std::string> path = std::nullopt) const {
    auto g = engine->lock_db();
    return *db_list_trash(g.db, std::string_view(app.id),
                          path ? std::optional<std::string_view>(*path) : std::nullopt);
  }
  // The files on disk below the app folder (relative path to content), side files included.
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir()))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir()).string()] = read_path(e.path());
    return out;
  }

  // Writes the file and records it, as a scan would.
  void record(const std::string& rel, const std::string& content) const {
    put(rel, content);
    auto r = engine_record_local_file(*engine, ring, app, rel, row(rel));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(*r, RecordOutcome::Recorded);
  }

  // Content stored in this device's chunk store and described as a record.
  FileRec record_for(const std::string& rel, const std::string& content, VersionVector vv, std::string by,
                     std::int64_t at_ms = 1'700'000'000'000) const {
    const fs::path outside = base / "outside";
    std::ofstream(outside, std::ios::binary | std::ios::trunc) << content;
    auto c = *engine_chunk_file(*engine, ring, outside.string());
    fs::remove(outside);
    FileRec r;
    r.folder = app.id;
    r.path = rel;
    r.size = c->size;
    r.sha = c->sha;
    r.chunks = c->chunks;
    r.vv = std::move(vv);
    r.by = std::move(by);
    r.at = at_ms;
    return r;
  }

  // Rows written since the last hand-over, as a peer's index page would carry them.
  std::vector<FileRec> records_since(std::int64_t& since) const {
    auto g = engine->lock_db();
    const std::vector<std::string> folders{app.id};
    auto recs = *db_files_since(g.db, since, folders, 1'000'000);
    for (const FileRec& r : recs) since = std::max(since, r.seq);
    return recs;
  }

  fs::path base;
  std::string id;
  std::shared_ptr<FolderEngine> engine;
  Keyring ring;
  AppManifest app;
};

// Hands what `from` wrote since the last call to `to`: its chunks first
// (when `with_chunks`), then the records through the ingest, then the
// pending pass, the way a peer session and the pending task do.
struct Link {
  Device& from;
  Device& to;
  std::int64_t since = 0;

  void copy_chunks(const std::vector<FileRec>& recs) {
    for (const FileRec& r : recs)
      for (const ChunkRef& c : r.chunks) {
        if (store_has_chunk(to.engine->store(), c.id)) continue;
        auto sealed = store_read_chunk(from.engine->store(), c.id);
        ASSERT_TRUE(sealed) << sealed.error().text();
        ASSERT_TRUE(store_write_chunk(to.engine->store(), c.id, *sealed));
      }
  }
  std::vector<FileRec> send(bool with_chunks = true) {
    auto recs = from.records_since(since);
    if (with_chunks) copy_chunks(recs);
    auto r = engine_ingest_remote_records(*to.engine, from.id, recs);
    EXPECT_TRUE(r) << r.error().text();
    auto p = engine_apply_pending(*to.engine);
    EXPECT_TRUE(p) << p.error().text();
    return recs;
  }
};

// One device kMe named "Office PC" in a fresh group, for tests of one engine.
class OneDeviceTest : public ::testing::Test {
 protected:
  explicit OneDeviceTest(const std::string& tag) : tmp_("zu-" + tag) {}
  void SetUp() override {
    keys_ = keyring_to_group_keys(new_group_keys());
    me_ = std::make_unique<Device>(base_ / "me", kMe, "Office PC", keys_);
  }
  void TearDown() override { me_.reset(); }

  zu::testing::TempDir tmp_;
  fs::path base_ = tmp_.path();
  GroupKeys keys_;
  std::unique_ptr<Device> me_;
};

}  // namespace zu::sync::testing
