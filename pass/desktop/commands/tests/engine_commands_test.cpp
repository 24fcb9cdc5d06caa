// The engine panel and pairing commands through the dispatcher: with no engine
// at all, and against real `zu-sync serve` processes in homes of their own,
// where pairing from this program's commands makes a group of two.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <set>
#include <thread>

#include "harness.hpp"
#include "serve_home.hpp"
#include "zu/pass/commands/engine_setup.hpp"
#include "zu/pass/engine/desktop_engine.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

using json::Value;
using zu::sync::serve_home::ServeHome;
using zu::testing::ScopedEnv;

// A UDP port nobody holds now: each engine listens on one and names it in its links.
std::uint16_t free_udp_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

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

// Two engines on loopback, "alfa" (this program's) and "beta", not yet paired.
struct TwoEngines {
  ServeHome a{ZU_SYNC_PROGRAM, "zu-engine-a"}, b{ZU_SYNC_PROGRAM, "zu-engine-b"};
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

}  // namespace
}  // namespace zu::pass
