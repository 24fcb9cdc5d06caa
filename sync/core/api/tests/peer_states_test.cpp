// The peer states of the folder status: the rule table, and a golden folder
// entry with a peer in step ("ok"), one without a live session ("offline")
// and one whose last summary is more than 35 s old ("checking").
#include <gtest/gtest.h>

#include "../../node/tests/node_fixture.hpp"
#include "zu/clock.hpp"
#include "zu/sync/api/status.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/sqlite.hpp"

namespace zu::sync {
namespace {

using testing::TestNode;

TEST(PeerFolderState, Rules) {
  const std::int64_t now = 1'800'000'000'000;
  const PeerLiveView v2{2, {"pass", "test"}};
  const PeerSummaryView same{"d1", now - 4'200};
  struct Case {
    std::optional<PeerLiveView> live;
    std::optional<PeerSummaryView> summary;
    std::uint64_t summary_secs;
    const char* state;
    std::optional<std::uint64_t> secs;
  } cases[] = {
      {std::nullopt, same, 10, "offline", std::nullopt},
      {PeerLiveView{1, {"pass"}}, same, 10, "old_version", std::nullopt},
      {PeerLiveView{2, {"test"}}, same, 10, "not_enabled", std::nullopt},
      {v2, std::nullopt, 10, "checking", std::nullopt},
      {v2, same, 10, "ok", 4},
      {v2, PeerSummaryView{"d2", now - 4'200}, 10, "differs", 4},
      {v2, PeerSummaryView{"d1", now - 35'000}, 10, "ok", 35},  // 35 s exactly is still recent
      {v2, PeerSummaryView{"d1", now - 35'001}, 10, "checking", std::nullopt},
      {v2, PeerSummaryView{"d1", now - 8'000}, 0, "ok", 8},  // the interval counts as at least 1 s
      {v2, PeerSummaryView{"d1", now - 8'001}, 0, "checking", std::nullopt},
      {v2, PeerSummaryView{"d1", now - 8'001}, 1, "checking", std::nullopt},
      {v2, PeerSummaryView{"d1", now + 5'000}, 10, "ok", 0},  // a clock set back
  };
  for (const auto& c : cases) {
    const auto got = peer_folder_state(c.live, c.summary, "pass", "d1", c.summary_secs, now);
    EXPECT_EQ(got.state, c.state) << c.state << " " << c.summary_secs;
    EXPECT_EQ(got.secs, c.secs) << c.state;
  }
}

TEST(FolderStatus, GoldenPeersOkOfflineChecking) {
  auto quiet = [](EngineConfig& c) { c.mdns = false; };
  TestNode a("Alfa", quiet), b("Beta", quiet), c("Gamma", quiet), d("Delta", quiet);
  ASSERT_TRUE(node_create_group(*a));
  testing::pair(a, b);
  testing::pair(a, c);
  testing::pair(a, d);
  const auto test_app = *find_app_manifest("test");
  ASSERT_TRUE(node_set_folder_enabled(*a, AppRef{test_app.id, test_app.dir}, true));
  std::string digest;
  {
    auto guard = a->engine->lock_db();
    digest = db_folder_digest(guard.db, "test").value();
  }
  std::int64_t now = 1'800'000'000'000;
  ScopedClock clock([&] { return now; });
  PeerViews views;
  views.live = [&](const std::string& id) -> std::optional<PeerLiveView> {
    if (id == c->device_id) return std::nullopt;
    return PeerLiveView{2, {"test"}};
  };
  views.summary = [&](const std::string& id, const std::string&) -> std::optional<PeerSummaryView> {
    if (id == b->device_id) return PeerSummaryView{digest, now - 3'000};
    if (id == d->device_id) return PeerSummaryView{digest, now - 36'000};
    return std::nullopt;
  };
  FolderSummaryCache cache;
  auto status = node_folder_status(*a, false, cache, &views);
  ASSERT_TRUE(status) << status.error().text();
  json::Value entry;
  for (const auto& f : (*status)["folders"])
    if (f["app"] == "test") entry = f;
  ASSERT_TRUE(entry.is_object());
  entry.erase("path");
  EXPECT_EQ(json::write(entry),
            R"({"app":"test","bytes":0,"confirmed":false,"enabled":true,"error":null,"files":0,"held":0,)"
            R"("held_detail":[],"last_change":0,"merge":"copies","name":"Zu Sync Test",)"
            R"("peers":[{"name":"Beta","secs":3,"state":"ok"},{"name":"Delta","secs":null,"state":"checking"},)"
            R"({"name":"Gamma","secs":null,"state":"offline"}],"pending":0})");
  // The whole status record's keys, in the order they are written.
  std::string keys;
  for (const auto& [k, v] : status->items()) keys += k + ",";
  EXPECT_EQ(keys, "addrs,anchor,device,devices,folders,name,pairing,port,relays,root,started,stats,store_bytes,trash,version,");
  // Without views a connected peer cannot be judged yet.
  auto plain = node_folder_status(*a, false, cache);
  ASSERT_TRUE(plain);
  for (const auto& f : (*plain)["folders"]) {
    if (f["app"] != "test") continue;
    for (const auto& p : f["peers"]) EXPECT_EQ(p["state"], "offline");
  }
}

json::Value folder_of(const json::Value& status, std::string_view app) {
  for (const auto& f : status["folders"])
    if (f["app"] == std::string(app)) return f;
  return nullptr;
}

// Each held deletion is listed with its id and time; a table that cannot be
// read makes its part of the status fall back, never the status fail.
TEST(FolderStatus, HeldDetailAndReadFailuresFallBack) {
  struct Case {
    const char* table;
    const char* key;       // the member of the test folder's entry, or of the status
    const char* fallback;  // what it reads as once the table is gone
  } cases[] = {
      {"held", "held_detail", "[]"},   {"pending", "pending", "0"}, {"files", "files", "0"},
      {"trash", "trash", "0"},
      // No folder reads as enabled: the hidden test app is then not listed.
      {"folders", "folders", "no test folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TestNode a("Alfa", [](EngineConfig& cfg) { cfg.mdns = false; });
    ASSERT_TRUE(node_create_group(*a));
    const auto test_app = *find_app_manifest("test");
    ASSERT_TRUE(node_set_folder_enabled(*a, AppRef{test_app.id, test_app.dir}, true));
    FileRec rec;
    rec.folder = "test";
    rec.path = "kept.txt";
    rec.deleted = true;
    {
      auto guard = a->engine->lock_db();
      ASSERT_TRUE(db_hold_deletion(guard.db, "test", "kept.txt", "devbbbb", rec, 1'700'000'000'123));
    }
    FolderSummaryCache cache;
    auto before = node_folder_status(*a, false, cache);
    ASSERT_TRUE(before) << before.error().text();
    const json::Value entry = folder_of(*before, "test");
    ASSERT_EQ(entry["held_detail"].size(), 1u);
    const json::Value& held = entry["held_detail"][0];
    const bool has_id = held.contains("id") && held["id"].is_number_integer();
    EXPECT_TRUE(has_id) << json::write(held);
    EXPECT_EQ(json::write(held), R"({"at":1700000000123,"folder":"test","id":)" +
                                     (has_id ? json::write(held["id"]) : std::string("?")) +
                                     R"(,"path":"kept.txt","source":"devbbbb"})");

    auto other = sql::Connection::open(a.data() / "state.db");
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE(other->set_busy_timeout(10'000));
    ASSERT_TRUE(other->exec_batch(std::string("DROP TABLE ") + c.table + ";"));
    FolderSummaryCache fresh;
    auto after = node_folder_status(*a, false, fresh);
    ASSERT_TRUE(after) << after.error().text();
    const std::string_view key = c.key;
    if (key == "folders") {
      EXPECT_TRUE(folder_of(*after, "test").is_null());
      for (const auto& f : (*after)["folders"]) EXPECT_EQ(f["enabled"], false) << json::write(f);
    } else {
      const json::Value where = key == "trash" ? *after : folder_of(*after, "test");
      EXPECT_EQ(json::write(where[c.key]), c.fallback);
    }
  }
}

}  // namespace
}  // namespace zu::sync
