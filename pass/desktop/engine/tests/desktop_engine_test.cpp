// The desktop side of the engine against a canned api.sock: the state view's
// mapping, the pairing parameters, the waiting update package, and the rules
// for managing and finding the engine.
#include "zu/pass/engine/desktop_engine.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "canned_server.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using json::Value;
using zu::testing::CannedServer;
using zu::testing::ScopedEnv;

// Gives each test its own directory tree, an environment that points into it and a canned engine
// on the socket there. The order of the members matters: the server and the environment use the
// directory, so it is built first and destroyed last.
class DesktopEngine : public ::testing::Test {
 protected:
  DesktopEngine() {
    fs::create_directories(t_.path() / "home");
    // ZUSYNC_HOME is the folder in which server_ puts api.sock, and ZUSYNC_SOCKET is cleared so
    // that a value from the caller's shell cannot lead elsewhere. A data directory without
    // ZUPASS_ENGINE_AUTO also turns engine management off, as WhoManagesTheEngine shows.
    env_.set("ZUSYNC_HOME", (t_.path() / "zh").string())
        .unset("ZUSYNC_SOCKET")
        .set("HOME", (t_.path() / "home").string())
        .set("ZUSYNC_CLIENT_ROOT", (t_.path() / "root").string())
        .set("ZUPASS_DATA_DIR", (t_.path() / "data").string())
        .unset("ZUPASS_ENGINE_AUTO")
        .set("ZUPASS_SYNC_BUNDLE", (t_.path() / "none").string())
        .set("ZUPASS_REMOTE", "0");
  }
  fs::path updates() const { return t_.path() / "zh" / "updates"; }
  // Counts from zero over the whole test, not per call; a missing request or bad JSON throws
  // instead of giving an empty value.
  Value request(std::size_t i) { return json::parse(server_.requests().at(i)).value(); }

  zu::testing::TempDir t_{"zu-desktop-engine"};
  ScopedEnv env_;
  CannedServer server_{t_.path() / "zh" / "api.sock"};
};

// The view merges two replies: hello gives the engine, update and device values, app.status the
// folder record.
TEST_F(DesktopEngine, StateCopiesHelloAndTheFolderRecord) {
  const fs::path folder = t_.path() / "Zu Sync" / "Zu Pass";
  fs::create_directories(folder);
  // The device list holds an unknown field, "extra", and an entry that is not an object, to show
  // what the mapping does with both.
  server_.reply_json("hello", Value{{"ok", true}, {"version", "0.2.0"}, {"name", "alfa"}, {"paired", true},
                                    {"update", {{"state", "idle"}}},
                                    {"devices", Value::array({Value{{"id", "AAAA"}, {"name", "alfa"}, {"last_seen", 5},
                                                                    {"proposed_revoke", false}, {"extra", 1}},
                                                              "junk"})}});
  server_.reply_json("app.status", Value{{"ok", true},
                                         {"folder", {{"path", folder.string()}, {"enabled", true}, {"confirmed", true},
                                                     {"files", 3}, {"peers", 1}, {"held", 0}}}});
  // The trailing slash differs from the engine's spelling of the folder, yet "using" must still be
  // true.
  Value st = engine_state_body(folder.string() + "/");
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["version"], "0.2.0");
  EXPECT_EQ(st["name"], "alfa");
  EXPECT_EQ(st["paired"], true);
  EXPECT_EQ(st["update"], (Value{{"state", "idle"}}));
  EXPECT_EQ(st["updateRemote"], false);
  ASSERT_EQ(st["devices"].size(), 2u);
  // Fields the engine left out become null, "extra" is dropped and the names change to camel case.
  EXPECT_EQ(st["devices"][0], (Value{{"id", "AAAA"}, {"name", "alfa"}, {"platform", nullptr}, {"trusted", nullptr},
                                     {"this", nullptr}, {"online", nullptr}, {"route", nullptr}, {"lastSeen", 5},
                                     {"proposedRevoke", false}}));
  // The text entry keeps its place with null fields, which is why two devices are counted.
  EXPECT_TRUE(st["devices"][1]["id"].is_null());
  EXPECT_EQ(st["folder"], folder.string());
  EXPECT_EQ(st["files"], 3);
  EXPECT_EQ(st["using"], true);
  EXPECT_EQ(st["vaultInFolder"], false);
  // The vault file is looked up on disk at each call, so the same canned replies now give another
  // answer.
  std::ofstream(folder / "zupass-vault.zupass") << "x";
  // With no folder from the caller, the vault is still found through the engine's own path, but
  // "using" has nothing to compare and is false.
  EXPECT_EQ(engine_state_body(std::nullopt)["vaultInFolder"], true);
  EXPECT_EQ(engine_state_body(std::nullopt)["using"], false);
  // Index 1 is the second request of the first view, after hello.
  EXPECT_EQ(request(1), (Value{{"action", "app.status"}, {"app", "pass"}}));

  // "true" as text is not the value true.
  server_.reply_json("app.status", Value{{"ok", true}, {"folder", {{"path", folder.string()}, {"enabled", "true"}}}});
  EXPECT_EQ(engine_state_body(folder.string())["using"], false);
}

// A refused app.status does not undo what hello gave: the engine still counts as running.
TEST_F(DesktopEngine, AFailedStatusLeavesTheFolderValuesEmpty) {
  server_.reply_json("hello", Value{{"ok", true}, {"version", "0.2.0"}});
  server_.reply_json("app.status", Value{{"ok", false}, {"error", "unknown_app"}, {"detail", "unknown_app"}});
  Value st = engine_state_body(std::string("/x"));
  EXPECT_EQ(st["running"], true);
  // A missing device list becomes an empty array, while a missing name becomes null.
  EXPECT_EQ(st["devices"], Value::array());
  EXPECT_TRUE(st["name"].is_null());
  for (const char* k : {"folder", "folderEnabled", "confirmed", "files", "peers", "held"}) EXPECT_TRUE(st[k].is_null()) << k;
  // The two yes-or-no values fall back to false, not null, even though the caller named a folder.
  EXPECT_EQ(st["using"], false);
  EXPECT_EQ(st["vaultInFolder"], false);
}

TEST_F(DesktopEngine, PairStartRegistersFirstAndSendsItsParameters) {
  server_.reply_json("app.register", Value{{"ok", true}, {"path", "/f"}});
  server_.reply_json("pair.start", Value{{"ok", true}, {"code", "12345678"}, {"link", "l"}, {"expires_secs", 600},
                                         {"name", "alfa"}});
  auto code = engine_pair_start_body(std::nullopt, std::nullopt);
  ASSERT_TRUE(code);
  // The reply has no "qr", so the field is null; "expires_secs" comes out as "expires".
  EXPECT_EQ(*code, (Value{{"code", "12345678"}, {"link", "l"}, {"qr", nullptr}, {"expires", 600}, {"name", "alfa"}}));
  EXPECT_EQ(request(0), (Value{{"action", "app.register"}, {"app", "pass"}}));
  // An absent "fresh" is sent as false, and an absent hint leaves its key out.
  EXPECT_EQ(request(1), (Value{{"action", "pair.start"}, {"fresh", false}, {"qr", true}, {"app", "pass"}}));
  ASSERT_TRUE(engine_pair_start_body(true, "vault-1"));
  // The second call registers again as request 2, so its pair.start is number 3.
  EXPECT_EQ(request(3), (Value{{"action", "pair.start"}, {"fresh", true}, {"qr", true}, {"app", "pass"},
                               {"hint", "vault-1"}}));
  // An engine that names no folder stops it before any session opens.
  server_.reply_json("app.register", Value{{"ok", true}});
  EXPECT_EQ(engine_pair_start_body(std::nullopt, std::nullopt).error(), "no_path");
  // Had the session been opened, pair.start would be the last action.
  EXPECT_EQ(server_.actions().back(), "app.register");
}

// The full form keeps the detail and the short form is the bare code; joining reports the short
// one.
TEST_F(DesktopEngine, ErrorFormsForTheFrontEnd) {
  EXPECT_EQ(engine_error_full(EngineClientError::io("Broken pipe")), "io: Broken pipe");
  EXPECT_EQ(engine_error_short(EngineClientError::io("Broken pipe")), "io");
  EXPECT_EQ(engine_error_short(EngineClientError::not_running()), "not_running");
  EXPECT_EQ(engine_error_short(EngineClientError::engine("bad_code", "bad_code: x")), "bad_code");
  server_.reply_json("pair.join", Value{{"ok", false}, {"error", "already_in_group"}, {"detail", "already_in_group: x"}});
  EXPECT_EQ(engine_pair_join_body("1").error(), "already_in_group");
  server_.reply("pair.join", "");  // closes without a line
  // A connection that ends without an answer reads the same as an engine that is not there.
  EXPECT_EQ(engine_pair_join_body("1").error(), "not_running");
}

// The engine's report is not taken at its word: the state, the administrator flag, the version and
// the real place of the file on disk must all fit.
TEST_F(DesktopEngine, OnlyAPlainOwnFileInTheUpdatesFolderWaitsForTheAdministrator) {
  fs::create_directories(updates());
  const fs::path pkg = updates() / "zu-sync_0.2.1_amd64.deb";
  std::ofstream(pkg) << "deb";
  // Sets the reply and asks at once, so each call sees the files as they are at that moment.
  auto ready = [&](const fs::path& p, bool admin) {
    server_.reply_json("hello", Value{{"ok", true},
                                      {"update",
                                       {{"state", "ready"}, {"needs_admin", admin}, {"path", p.string()},
                                        {"version", "0.2.1"}}}});
    return ready_engine_update_package();
  };
  const auto got = ready(pkg, true);
  ASSERT_TRUE(got);
  // The answer is the resolved path, which can differ from the reported one when the temporary
  // directory lies behind a link.
  EXPECT_EQ(got->path, fs::canonical(pkg));
  EXPECT_EQ(got->version, "0.2.1");
  // The same file without the administrator flag has nothing to wait for.
  EXPECT_FALSE(ready(pkg, false));
  // Without the version it waits for, the package matches no signed record.
  server_.reply_json("hello", Value{{"ok", true},
                                    {"update", {{"state", "ready"}, {"needs_admin", true}, {"path", pkg.string()}}}});
  EXPECT_FALSE(ready_engine_update_package());
  const fs::path outside = t_.path() / "elsewhere.deb";
  std::ofstream(outside) << "deb";
  // The file exists and the report is complete, so its place alone rules it out.
  EXPECT_FALSE(ready(outside, true));
  fs::create_symlink(outside, updates() / "link.deb");
  // The link lies in the updates folder, but its target does not.
  EXPECT_FALSE(ready(updates() / "link.deb", true));
  // As text this starts with the updates folder, yet it resolves to x.deb one level above it.
  EXPECT_FALSE(ready(updates() / ".." / "updates" / ".." / "x.deb", true));
  fs::remove(pkg);
  // The report is the one that passed at first; the file is now gone.
  EXPECT_FALSE(ready(pkg, true));
  server_.reply_json("hello", Value{{"ok", true}, {"update", {{"state", "idle"}}}});
  EXPECT_FALSE(ready_engine_update_package());
}

// Without a data directory the engine is managed. Setting one, even to an empty value, turns that
// off unless ZUPASS_ENGINE_AUTO is exactly "1"; "1 " with a space does not count.
TEST(DesktopEngineRules, WhoManagesTheEngine) {
  struct Case {
    // nullopt means unset, which the first and third rows tell apart from an empty value.
    std::optional<const char*> data_dir, autos;
    bool enabled;
  } cases[] = {
      {std::nullopt, std::nullopt, true}, {"/d", std::nullopt, false}, {"", std::nullopt, false},
      {"/d", "1", true},                  {"/d", "1 ", false},         {"/d", "0", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.data_dir ? env.set("ZUPASS_DATA_DIR", *c.data_dir) : env.unset("ZUPASS_DATA_DIR");
    c.autos ? env.set("ZUPASS_ENGINE_AUTO", *c.autos) : env.unset("ZUPASS_ENGINE_AUTO");
    EXPECT_EQ(engine_auto_enabled(), c.enabled) << c.data_dir.value_or("-") << " " << c.autos.value_or("-");
    // The first row, with no data directory, leaves this second answer unchecked.
    if (c.data_dir) {
      EXPECT_EQ(engine_comes_with_package(), c.enabled);
    }
  }
}

TEST(DesktopEngineRules, TheShippedEngineBesideTheProgram) {
  zu::testing::TempDir t("zu-shipped");
  const fs::path exe = t.path() / "bin" / "zupass";
  fs::create_directories(t.path() / "bin");
  fs::create_directories(t.path() / "lib" / "Zu Pass");
  std::ofstream(t.path() / "lib" / "Zu Pass" / "zu-sync") << "x";
  ScopedEnv env;
  env.unset("ZUPASS_SYNC_BUNDLE");
  // Paths compare by their parts, so the expected value keeps the ".." that a normalized result
  // would lack.
  EXPECT_EQ(find_shipped_engine_near(exe), t.path() / "bin" / ".." / "lib" / "Zu Pass/zu-sync");
  fs::create_directories(t.path() / "lib" / "zupass");
  std::ofstream(t.path() / "lib" / "zupass" / "zu-sync") << "x";
  // With both folders present, "zupass" wins over "Zu Pass".
  EXPECT_EQ(find_shipped_engine_near(exe), t.path() / "bin" / ".." / "lib" / "zupass/zu-sync");
  EXPECT_FALSE(find_shipped_engine_near(std::nullopt));
  env.set("ZUPASS_SYNC_BUNDLE", (t.path() / "missing").string());
  EXPECT_FALSE(find_shipped_engine_near(exe));  // no further search
  env.set("ZUPASS_SYNC_BUNDLE", (t.path() / "lib" / "Zu Pass" / "zu-sync").string());
  // The variable's path is returned as given, although the search would have chosen the "zupass"
  // folder.
  EXPECT_EQ(find_shipped_engine_near(exe), t.path() / "lib" / "Zu Pass" / "zu-sync");
}

}  // namespace
}  // namespace zu::pass
