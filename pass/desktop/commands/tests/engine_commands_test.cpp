// The engine panel and pairing commands through the dispatcher: with no engine
// at all, and against real `zu-sync serve` processes in homes of their own,
// where pairing from this program's commands makes a group of two.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "canned_server.hpp"
#include "harness.hpp"
#include "serve_home.hpp"
#include "zu/pass/commands/engine_setup.hpp"
#include "zu/pass/engine/desktop_engine.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/pass/vault/merge.hpp"
#include "zu/files.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/ports.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::pass {
namespace {

using json::Value;
using zu::sync::serve_home::ServeHome;
using zu::testing::ScopedEnv;

using zu::testing::free_udp_port;  // each engine listens on one and names it in its links

// An engine named `name` on loopback that advertises its own port.
void loopback_engine(ServeHome& home, const char* name) {
  const auto port = std::to_string(free_udp_port());
  zu::testing::set_var(home.env(), "ZUSYNC_NAME", name);
  zu::testing::set_var(home.env(), "ZUSYNC_PORT", port);
  zu::testing::set_var(home.env(), "ZUSYNC_ADVERTISE", "127.0.0.1:" + port);
}

std::set<std::string> keys_of(const Value& v) {
  std::set<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.insert(it.key());
  return out;
}

// The client's view of the world: this home's engine socket, no user or
// packaged engine, no shipped one, a data folder of its own.
class EngineEnv {
 public:
  explicit EngineEnv(const std::filesystem::path& engine_home) {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "root");
    env_.set("ZUSYNC_HOME", engine_home.string())
        .unset("ZUSYNC_SOCKET")
        .set("HOME", (dir_.path() / "home").string())
        .set("ZUSYNC_CLIENT_ROOT", (dir_.path() / "root").string())
        .set("ZUSYNC_CLIENT_NO_SYSTEMD", "1")
        .set("ZUPASS_DATA_DIR", (dir_.path() / "data").string())
        .unset("ZUPASS_ENGINE_AUTO")
        .set("ZUPASS_SYNC_BUNDLE", (dir_.path() / "no-bundle").string())
        .set("ZUPASS_REMOTE", "0");
  }

 private:
  zu::testing::TempDir dir_{"zu-engine-env"};
  ScopedEnv env_;
};

TEST(EngineCommands, StoppedEngineGivesTheSixKeysAndTheFixedCodes) {
  zu::testing::TempDir home("zu-engine-none");
  EngineEnv env(home.path());
  test::CommandHarness h;
  auto st = h.call("engine_state");
  ASSERT_TRUE(st.resolved) << st.text;
  const Value v = st.value();
  EXPECT_EQ(keys_of(v), (std::set<std::string>{"autoInstall", "bundle", "installed", "kind", "os", "running"}));
  EXPECT_EQ(v["installed"], false);
  EXPECT_TRUE(v["kind"].is_null());
  EXPECT_EQ(v["bundle"], false);
  EXPECT_EQ(v["autoInstall"], false);
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["running"], false);
  // Sorted members, as the record is a sorted map.
  EXPECT_EQ(st.text, R"({"autoInstall":false,"bundle":false,"installed":false,"kind":null,"os":"linux","running":false})");

  struct Case {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"engine_pair_join", R"({"code":"12345678"})", "not_running"},
      {"engine_pair_start", "{}", "not_running"},
      {"engine_pair_status", "{}", "not_running"},
      {"engine_pair_cancel", "{}", "not_running"},
      {"engine_remove_device", R"({"device":"x"})", "not_running"},
      {"engine_use", "{}", "not_running"},
      {"engine_install", "{}", "no_bundle"},
      {"engine_update_install", "{}", "no_update"},
  };
  for (const auto& c : cases) {
    auto a = h.call_json(c.name, c.args);
    EXPECT_FALSE(a.resolved) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
  EXPECT_EQ(h.call_json("engine_pair_join", "{}").text,
            "invalid args `code` for command `engine_pair_join`: command engine_pair_join missing required key code");
}

TEST(EngineCommands, RemoteSessionRefusesTheEngineUpdateFirst) {
  zu::testing::TempDir home("zu-engine-none");
  EngineEnv env(home.path());
  ScopedEnv remote("ZUPASS_REMOTE", "1");
  test::CommandHarness h;
  EXPECT_EQ(h.call("engine_update_install").text, "remote");
}

TEST(EngineCommands, SameFolderThroughSlashesAndLinks) {
  zu::testing::TempDir dir("zu-same");
  std::filesystem::create_directories(dir.path() / "a" / "b");
  std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  const std::string a = (dir.path() / "a").string();
  EXPECT_TRUE(same_folder(a, a + "/"));
  EXPECT_TRUE(same_folder(a, (dir.path() / "link").string()));
  EXPECT_TRUE(same_folder(a, (dir.path() / "a" / "b" / "..").string()));
  EXPECT_TRUE(same_folder(std::string("/gone/x//y/"), std::string("/gone/x/./y")));
  EXPECT_FALSE(same_folder(a, (dir.path() / "a" / "b").string()));
  EXPECT_FALSE(same_folder(std::nullopt, a));
  EXPECT_FALSE(same_folder(a, std::nullopt));
}

// An engine that answers `hello` and then hangs: the page's polls of the
// engine panel, the wait screen and the pairing dialog each hold a body for
// up to half a minute, and the commands behind them still answer at once.
TEST(EngineCommands, CommandsAnswerWhilePollsWaitOnAHungEngine) {
  zu::testing::TempDir home("zu-engine-hung");
  EngineEnv env(home.path());
  test::CommandHarness h;
  std::optional<zu::testing::CannedServer> engine(std::in_place, home.path() / "api.sock");
  ASSERT_TRUE(engine->listening());
  engine->reply_json("hello", Value{{"ok", true}, {"version", "0.2.0"}, {"name", "alfa"}, {"paired", true}});
  engine->hang("");
  std::vector<std::thread> polls;
  for (const char* poll : {"engine_state", "engine_state", "engine_state", "engine_pair_status", "engine_state",
                           "engine_pair_status", "engine_state", "engine_state"})
    polls.emplace_back([&h, poll] { (void)h.call(poll); });
  ASSERT_TRUE(zu::testing::eventually(
      [&] { return engine->requests().size() >= 8; }, zu::testing::kDeadline, std::chrono::milliseconds(10)));

  for (const char* name : {"auto_unlock", "unlock"}) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = h.call(name, name == std::string("unlock") ? Payload(Value{{"password", "x"}}) : Payload(Value::object()));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(answer.resolved || !answer.text.empty()) << name;
    EXPECT_LT(took, std::chrono::seconds(1)) << name << " answered after "
                                             << std::chrono::duration<double>(took).count() << " s";
  }
  // The engine goes away: the waiting polls end.
  engine.reset();
  for (auto& t : polls) t.join();
}

// Two engines on loopback, "alfa" (this program's) and "beta", not yet paired.
struct TwoEngines {
  ServeHome a{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-engine-a"}, b{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-engine-b"};
  zu::testing::Process pa, pb;
  TwoEngines() {
    loopback_engine(a, "alfa");
    loopback_engine(b, "beta");
    pa = a.start();
    pb = b.start();
  }
  bool listening() const { return a.wait_listening() && b.wait_listening(); }
};

TEST(EngineCommands, PairingFromTheWindowMakesAGroupOfTwo) {
  TwoEngines e;
  ServeHome &a = e.a, &b = e.b;
  ASSERT_TRUE(e.listening()) << a.log() << b.log();
  EngineEnv env(a.path() / "home");
  test::CommandHarness h;
  h.open_vault();

  auto before = h.call("engine_state").value();
  EXPECT_EQ(before["running"], true);
  EXPECT_EQ(before["name"], "alfa");

  auto started = h.call_json("engine_pair_start", "{}");
  ASSERT_TRUE(started.resolved) << started.text;
  const Value code = started.value();
  EXPECT_EQ(keys_of(code), (std::set<std::string>{"code", "expires", "link", "name", "qr"}));
  ASSERT_TRUE(code["code"].is_string());
  EXPECT_EQ(code["code"].get<std::string>().size(), 8u);
  EXPECT_TRUE(code["qr"].is_string());
  EXPECT_EQ(code["name"], "alfa");
  auto status = h.call("engine_pair_status").value();
  EXPECT_EQ(status["state"], "waiting");

  // The second device joins with the link the window shows.
  const Value join{{"action", "pair.join"}, {"input", code["link"]}};
  auto joined = b.ask_one(json::write(join), std::chrono::seconds(90));
  ASSERT_TRUE(joined);
  ASSERT_EQ((*joined)["ok"], true) << json::write(*joined) << "\n" << a.log() << "\n" << b.log();

  Value st;
  zu::testing::eventually(
      [&] {
        st = h.call("engine_state").value();
        return st["devices"].is_array() && st["devices"].size() == 2;
      },
      zu::testing::kDeadline, std::chrono::milliseconds(100));
  ASSERT_EQ(st["devices"].size(), 2u) << json::write(st);
  EXPECT_EQ(st["paired"], true);
  std::set<std::string> names;
  for (const auto& d : st["devices"]) {
    names.insert(d["name"].get<std::string>());
    EXPECT_EQ(keys_of(d), (std::set<std::string>{"id", "lastSeen", "name", "online", "platform", "proposedRevoke",
                                                 "route", "this", "trusted"}));
  }
  EXPECT_EQ(names, (std::set<std::string>{"alfa", "beta"}));
  EXPECT_EQ(h.call("engine_pair_status").value()["state"], "paired");
  EXPECT_TRUE(h.call("engine_pair_cancel").resolved);
  // The folder registered before pairing is the password manager's.
  EXPECT_TRUE(st["folder"].is_string());
  EXPECT_EQ(st["using"], false);
  EXPECT_EQ(st["vaultInFolder"], false);
}

TEST(EngineCommands, JoiningFromTheWindowAndAdoptingTheFolder) {
  TwoEngines e;
  ServeHome &a = e.a, &b = e.b;
  ASSERT_TRUE(e.listening()) << a.log() << b.log();
  EngineEnv env(a.path() / "home");
  test::CommandHarness h;

  auto bad = h.call_json("engine_pair_join", R"({"code":"123"})");
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.text, "bad_code_format");

  auto host = b.ask_one(R"({"action":"pair.start","app":"pass","qr":false})");
  ASSERT_TRUE(host && (*host)["ok"] == true);
  const Value args{{"code", (*host)["link"]}};
  auto joined = h.call("engine_pair_join", Payload(args));
  ASSERT_TRUE(joined.resolved) << joined.text << "\n" << a.log() << "\n" << b.log();
  const Value v = joined.value();
  EXPECT_EQ(v["name"], "beta");
  EXPECT_EQ(v["state"]["running"], true);
  EXPECT_EQ(v["state"]["paired"], true);

  // With a vault file and no sync folder yet, the set-up adopts the engine's.
  h.open_vault();
  {
    std::lock_guard lock(h.state->session_mutex);
    ASSERT_TRUE(save_vault_in_data_dir(h.state->session));
  }
  ASSERT_TRUE(adopt_engine_folder(*h.state));
  const auto folder = h.state->settings_copy().sync_folder;
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, v["state"]["folder"].get<std::string>());
  EXPECT_EQ(h.call("engine_state").value()["using"], true);
  // A folder already set is never replaced.
  {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.sync_folder = "/elsewhere";
  }
  ASSERT_TRUE(adopt_engine_folder(*h.state));
  EXPECT_EQ(h.state->settings_copy().sync_folder, std::optional<std::string>("/elsewhere"));
}

// The folder the engine names is the program's own: the join and folder
// commands take it without a pick, as the window's flows after pairing need.
TEST(EngineCommands, TheEnginesFolderJoinsWithoutAPick) {
  TwoEngines e;
  ServeHome &a = e.a, &b = e.b;
  ASSERT_TRUE(e.listening()) << a.log() << b.log();
  EngineEnv env(a.path() / "home");
  auto host = b.ask_one(R"({"action":"pair.start","app":"pass","qr":false})");
  ASSERT_TRUE(host && (*host)["ok"] == true);
  ASSERT_TRUE(a.ask_one(json::write(Value{{"action", "pair.join"}, {"input", (*host)["link"]}}), std::chrono::seconds(90)));

  // The vault of the other device, as the engine would have brought it.
  test::CommandHarness other;
  other.open_vault("their password");
  std::string sealed;
  {
    std::lock_guard lock(other.state->session_mutex);
    sealed = serialize_vault_file(seal_vault_index(*other.state->session.vault, 1000));
  }
  auto registered = a.ask_one(R"({"action":"app.register","app":"pass"})");
  ASSERT_TRUE(registered && (*registered)["path"].is_string());
  const std::string folder = (*registered)["path"].get<std::string>();
  test::CommandHarness h;
  EXPECT_EQ(h.call("engine_state").value()["folder"], folder);
  EXPECT_FALSE(h.state->settings_copy().sync_folder);
  ASSERT_TRUE(write_file_atomic(std::filesystem::path(folder) / std::string(kMainVaultName), sealed));

  const auto join = [&](const std::string& path) {
    return h.call("sync_join", Payload(Value{{"args", {{"path", path}, {"password", "their password"}, {"mode", "replace"}}}}));
  };
  for (const std::string& made_up : {folder + "/sub", folder + "/", std::string("/tmp")})
    EXPECT_EQ(join(made_up).text, "not_picked") << made_up;
  EXPECT_EQ(join(folder).text, R"({"added":0})");
  EXPECT_EQ(h.call("sync_set_folder", Payload(Value{{"path", folder}})).text, R"({"ok":true})");
}

}  // namespace
}  // namespace zu::pass
