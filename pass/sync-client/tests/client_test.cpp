// The engine client's foundations against real sockets, files and programs:
// where it looks for the engine, what one exchange gives for each kind of
// reply, systemctl through a recording stand-in on PATH, and versions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "canned_server.hpp"
#include "zu/pass/engine_client.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/wait.hpp"

namespace zu::pass {
namespace {

using std::chrono::seconds;
using zu::testing::CannedServer;
using zu::testing::ScopedEnv;
using zu::testing::TempDir;

// Every variable the client reads, unset, so each case states its own.
struct CleanEnv : ScopedEnv {
  // HOME is among them, so a test cannot find an engine installed for whoever runs it.
  CleanEnv() {
    for (const char* v : {"ZUSYNC_SOCKET", "ZUSYNC_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME",
                          "ZUSYNC_CLIENT_ROOT", "ZUSYNC_CLIENT_NO_SYSTEMD"})
      unset(v);
  }
};

TEST(EnginePaths, FollowTheRulesInOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* home;
    const char* socket;
    const char* user_engine;
    const char* config;
  };
  // Each row adds or spoils one variable, so together they show the order of precedence:
  // ZUSYNC_SOCKET, then ZUSYNC_HOME, then the XDG folders, then HOME. Values padded with blanks
  // must come back trimmed, and blank ones must be passed over.
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/share/zusync", "/h/.local/share/zusync/api.sock", "/h/.local/bin/zu-sync",
       "/h/.config"},
      {{}, "/tmp/.local/share/zusync", "/tmp/.local/share/zusync/api.sock", "/tmp/.local/bin/zu-sync", "/tmp/.config"},
      {{{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/u"}}, "/h/.local/share/zusync", "/run/u/zu-sync/api.sock",
       "/h/.local/bin/zu-sync", "/h/.config"},
      {{{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/u"}, {"ZUSYNC_HOME", " /z "}}, "/z", "/z/api.sock",
       "/h/.local/bin/zu-sync", "/h/.config"},
      {{{"HOME", "/h"}, {"ZUSYNC_HOME", "   "}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, "/d/zusync",
       "/d/zusync/api.sock", "/h/.local/bin/zu-sync", "/c"},
      {{{"HOME", "/h"}, {"ZUSYNC_SOCKET", "  /s/x.sock\t"}, {"ZUSYNC_HOME", "/z"}}, "/z", "/s/x.sock",
       "/h/.local/bin/zu-sync", "/h/.config"},
      {{{"HOME", "/h"}, {"ZUSYNC_SOCKET", "  "}, {"XDG_RUNTIME_DIR", "/r"}}, "/h/.local/share/zusync",
       "/r/zu-sync/api.sock", "/h/.local/bin/zu-sync", "/h/.config"},
      // A folder variable that is empty or relative is not one (the engine agrees).
      {{{"HOME", "/h"}, {"XDG_RUNTIME_DIR", ""}, {"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}},
       "/h/.local/share/zusync", "/h/.local/share/zusync/api.sock", "/h/.local/bin/zu-sync", "/h/.config"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so variables set by one row are unset again before the next.
    CleanEnv env;
    std::string label;
    for (const auto& [k, v] : c.env) {
      env.set(k, v);
      // Names the row in a failure message, since the cases carry no titles.
      label += std::string(k) + "=" + v + " ";
    }
    SCOPED_TRACE(label);
    EXPECT_EQ(engine_home(), c.home);
    EXPECT_EQ(engine_socket_path(), c.socket);
    EXPECT_EQ(user_engine_path(), c.user_engine);
    EXPECT_EQ(user_config_dir(), c.config);
  }
}

TEST(EnginePaths, UserEngineWinsOverPackagedOne) {
  TempDir t;
  CleanEnv env;
  // The blanks around the root test the trimming; left in, they would turn it into a relative path
  // where nothing is found.
  env.set("HOME", (t / "h").string()).set("ZUSYNC_CLIENT_ROOT", " " + (t / "root").string() + " ");
  EXPECT_FALSE(find_installed_engine());
  t.write("root/usr/bin/zu-sync", "#!/bin/sh\n", 0755);
  auto found = find_installed_engine();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, EngineKind::System);
  EXPECT_EQ(found->path, t / "root/usr/bin/zu-sync");
  // The packaged engine stays in place, so the user's copy has to win by precedence and not by
  // being the only one.
  t.write("h/.local/bin/zu-sync", "#!/bin/sh\n", 0755);
  found = find_installed_engine();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, EngineKind::User);
  EXPECT_EQ(engine_kind_text(found->kind), "User");
}

TEST(EngineClientError, TextForms) {
  EXPECT_EQ(EngineClientError::not_running().text(), "not_running");
  // The text of an engine error is its code alone; the detail is left out.
  EXPECT_EQ(EngineClientError::engine("bad_code", "bad_code: x").text(), "bad_code");
  EXPECT_EQ(EngineClientError::io("Connection reset by peer").text(), "io: Connection reset by peer");
}

class EngineRequest : public ::testing::Test {
 protected:
  // Runs after env_ has cleared the variables, so this is the one setting the client sees. The
  // "run" folder is not created here; CannedServer makes it when a test starts one.
  EngineRequest() { env_.set("ZUSYNC_SOCKET", sock().string()); }
  std::filesystem::path sock() const { return dir_ / "run/api.sock"; }
  TempDir dir_;
  CleanEnv env_;
};

TEST_F(EngineRequest, RepliesByKind) {
  CannedServer server(sock());
  ASSERT_TRUE(server.listening());
  struct Case {
    std::string line;
    std::optional<EngineClientError> error;  // none: the reply comes back
  };
  // The rows cover the ways a reply can be framed, refused or unreadable. The padded and
  // unterminated ones must still succeed, and a member "ok" that is not the boolean true must not.
  const Case cases[] = {
      {"{\"ok\":true,\"version\":\"0.2.0\"}\n", std::nullopt},
      {"  {\"ok\":true}  \n", std::nullopt},
      {"{\"ok\":true}", std::nullopt},  // the stream ends without a line feed
      {"{\"ok\":\"true\"}\n", EngineClientError::engine("error")},
      {"{\"ok\":false}\n", EngineClientError::engine("error")},
      {"{\"ok\":false,\"error\":\"bad_json\"}\n", EngineClientError::engine("bad_json")},
      {"{\"detail\":\"unknown_app: x\",\"error\":\"unknown_app\",\"ok\":false}\n",
       EngineClientError::engine("unknown_app", "unknown_app: x")},
      {"[1,2]\n", EngineClientError::engine("error")},
      {"not json\n", EngineClientError::not_running()},
      {"\n", EngineClientError::not_running()},
      {"", EngineClientError::not_running()},  // closed without answering
      {"{\"ok\":true,\"t\":\"\xff\"}\n", EngineClientError::io("stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Replaces the previous row's answer. One server can serve all rows because the client opens a
    // new connection for each request.
    server.reply("ping", c.line);
    // Long enough that a slow machine does not turn a case into a time-out.
    auto r = engine_request("ping", json::Value::object(), seconds(60));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)["ok"], true);
    }
  }
}

TEST_F(EngineRequest, SendsOneCompactLineWithTheAction) {
  CannedServer server(sock());
  // The empty action answers whatever is asked, so the test can look only at what was sent.
  server.reply("", "{\"ok\":true}\n");
  // The "action" among the parameters has to lose to the argument.
  ASSERT_TRUE(engine_request("app.status", json::Value{{"app", "pass"}, {"action", "other"}}, seconds(60)));
  // An array cannot carry an action, so it has to be replaced by an empty object.
  ASSERT_TRUE(engine_request("hello", json::Value::array({1, 2}), seconds(60)));
  // Comparing whole lines also pins down the form: no spaces, and "action" ahead of "app".
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"{\"action\":\"app.status\",\"app\":\"pass\"}", "{\"action\":\"hello\"}"}));
}

TEST_F(EngineRequest, NoListenerIsNotRunning) {
  // Nothing has created the socket's folder yet, so this first request fails on a missing path.
  EXPECT_EQ(engine_request("hello", {}, seconds(5)).error(), EngineClientError::not_running());
  {
    CannedServer server(sock());  // leaves its socket file behind with nobody listening
  }
  // Makes sure the next request meets a leftover socket file and not a missing one, as the two
  // fail differently inside connect.
  ASSERT_TRUE(std::filesystem::exists(sock()));
  EXPECT_EQ(engine_request("hello", {}, seconds(5)).error(), EngineClientError::not_running());
  // With no time to wait, it asks once and gives up without sleeping.
  EXPECT_FALSE(engine_hello(std::chrono::milliseconds(0)));
}

TEST_F(EngineRequest, SilentEngineIsAnIoErrorAfterTheTimeOut) {
  CannedServer server(sock());
  // The server keeps the connection open without answering. Closing it would end the stream and
  // give not_running instead of a time-out.
  server.hang("hello");
  // The limit is in whole seconds and zero is refused, so one second is the shortest possible
  // wait.
  auto r = engine_request("hello", {}, seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineClientError::Kind::Io);
  // A receive limit that runs out makes recv fail with EAGAIN, and this is the system's text for
  // it.
  EXPECT_NE(r.error().text().find("Resource temporarily unavailable"), std::string::npos) << r.error().text();
}

TEST_F(EngineRequest, HelloWaitsForTheEngine) {
  CannedServer server(sock());
  server.reply("hello", "{\"ok\":true}\n");
  // Zero is enough because the first try comes before the deadline is looked at.
  EXPECT_TRUE(engine_hello(std::chrono::milliseconds(0)));
}

TEST_F(EngineRequest, ReplyCarriesTheServingProcess) {
  CannedServer server(sock());
  server.reply("", "{\"ok\":true}\n");
  auto r = engine_call(json::Value{{"action", "hello"}}, seconds(60));
  ASSERT_TRUE(r);
  // The server is a thread of this test, so the kernel reports the test's own pid as the peer.
  EXPECT_EQ(r->peer_pid, ::getpid());
}

// An engine socket served by another user is not this user's engine, whatever
// it answers.
TEST_F(EngineRequest, SocketOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
  // The other user may pass through the temporary folder but not list it; the folder below is
  // opened fully so that it can create the socket there.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  std::filesystem::create_directories(sock().parent_path());
  std::filesystem::permissions(sock().parent_path(), std::filesystem::perms::all);
  zu::testing::ProcessOptions o;
  // The script gives a valid, successful answer, so only the owner's user id can be the reason for
  // the refusal.
  o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", zu::testing::kPython, "-c",
            "import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(4)\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    c, _ = s.accept(); c.makefile().readline(); c.sendall(b'{\"ok\":true}\\n'); c.close()\n",
            sock().string()};
  zu::testing::Process server(o);
  // Printed after listen, so the request cannot arrive before the socket accepts connections.
  ASSERT_EQ(server.read_line(), "ready") << server.err();
  auto r = engine_request("hello", json::Value::object(), seconds(60));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineClientError::io("the socket belongs to another user"));
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Systemctl, RunsTheUserManagerUnlessTurnedOff) {
  TempDir t;
  const auto log = t / "calls";
  // Logs its arguments and fails when the second is "fail". The first is --user, so the second is
  // the command itself.
  t.write("bin/systemctl", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n[ \"$2\" != fail ]\n", 0755);
  ScopedEnv env("PATH", (t / "bin").string() + ":" + std::getenv("PATH"));
  env.unset("ZUSYNC_CLIENT_NO_SYSTEMD");
  EXPECT_TRUE(systemctl_user({"daemon-reload"}));
  EXPECT_FALSE(systemctl_user({"fail"}));
  // Must count as "1" after trimming. The call returns false without running anything, so it
  // leaves no line in the log.
  env.set("ZUSYNC_CLIENT_NO_SYSTEMD", " 1 ");
  EXPECT_FALSE(systemctl_user({"daemon-reload"}));
  // Values other than 1 do not turn systemctl off.
  env.set("ZUSYNC_CLIENT_NO_SYSTEMD", "0");
  EXPECT_TRUE(systemctl_user({"enable", "--now", "zu-sync.service"}));
  // Three lines for four calls: the one made while turned off is absent, and the failing one is
  // present because it did run.
  EXPECT_EQ(read_text(log), "--user daemon-reload\n--user fail\n--user enable --now zu-sync.service\n");
  // A folder that does not exist leaves no systemctl to find, so the false here comes from a
  // failed start and not from an exit code.
  env.set("PATH", (t / "nothing").string());
  env.unset("ZUSYNC_CLIENT_NO_SYSTEMD");
  EXPECT_FALSE(systemctl_user({"daemon-reload"}));
}

TEST(EngineVersions, Compare) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    strong_ordering want;
  };
  // The less obvious rows: "1.x" reads as 1.0, rc.10 sorts below rc.9 as text, and "1.0-" has an
  // empty tag, which puts it below 1.0 but also below "1.0-a".
  const Case cases[] = {
      {"v0.2.1", "0.2.1", strong_ordering::equal},      {"0.2.10", "0.2.9", strong_ordering::greater},
      {"1.0.0", "1.0.0-rc.1", strong_ordering::greater}, {"1.0.0-rc.10", "1.0.0-rc.9", strong_ordering::less},
      {"1.x", "1.0", strong_ordering::equal},            {"vv1", "1", strong_ordering::equal},
      {"  0.3.0 ", "0.3.0", strong_ordering::equal},     {"1.2", "1.2.0", strong_ordering::equal},
      {"0.2.0", "0.2.1", strong_ordering::less},         {"+1.0", "1", strong_ordering::equal},
      {"99999999999999999999", "0", strong_ordering::equal},  // an overflowing piece counts as 0
      {"1.0-", "1.0", strong_ordering::less},            {"1.0-a", "1.0-", strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_engine_versions(c.a, c.b), c.want);
  }
  // One text for several rules: blanks are trimmed, the v is dropped, and the tag keeps its own
  // dash because only the first one separates.
  const auto v = parse_engine_version(" v1.2-rc.1-x ");
  EXPECT_EQ(v.numbers, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(v.pre_release, "rc.1-x");
  EXPECT_EQ(parse_engine_version("").numbers, (std::vector<std::uint64_t>{0}));
}

TEST(EngineVersions, FromFileName) {
  EXPECT_EQ(version_from_file_name("zu-sync-0.2.1-linux-x86_64"), "0.2.1");
  // The ending does not get in the way: "amd64.deb" is a piece of its own, and the version before
  // it already matched.
  EXPECT_EQ(version_from_file_name("zu-sync_0.3.0_amd64.deb"), "0.3.0");
  EXPECT_EQ(version_from_file_name("zu_sync_0.3.0_amd64"), "0.3.0");
  EXPECT_EQ(version_from_file_name("zu-sync"), std::nullopt);
  EXPECT_EQ(version_from_file_name("zu-sync-0.2-x"), std::nullopt);
  // The extra group makes the whole piece fail; its first three numbers are not taken alone.
  EXPECT_EQ(version_from_file_name("zu-sync-0.2.1.4"), std::nullopt);
  // The digits come back as written, leading zero included.
  EXPECT_EQ(version_from_file_name("zu-sync-01.2.3"), "01.2.3");
  EXPECT_EQ(version_from_file_name("zu-sync-1..3"), std::nullopt);
}

TEST(EngineVersions, OfAnExecutable) {
  TempDir t;
  // The file is empty and could not print a version, so the answer can only come from its name.
  EXPECT_EQ(engine_binary_version(t.write("bin/zu-sync-0.4.2-linux", "")), "0.4.2");  // not run
  // Exits with 3 on purpose, as the output counts and the exit code does not.
  EXPECT_EQ(engine_binary_version(t.write("a/zu-sync", "#!/bin/sh\necho \"zu-sync 0.2.0\"\nexit 3\n", 0755)),
            "0.2.0");
  // The single word is taken for the program's name, which leaves no version.
  EXPECT_EQ(engine_binary_version(t.write("b/zu-sync", "#!/bin/sh\necho 0.2.0\n", 0755)), std::nullopt);
  EXPECT_EQ(engine_binary_version(t.write("c/zu-sync", "#!/bin/sh\necho zu-sync beta\n", 0755)), std::nullopt);
  EXPECT_EQ(engine_binary_version(t / "missing/zu-sync"), std::nullopt);
}

// A shipped engine that never answers does not hold the set-up: at the
// deadline it is killed with what it started, and there is no version.
TEST(EngineVersions, AVersionRunThatHangsIsKilledWithItsGroup) {
  TempDir t;
  const auto started = t / "started";
  // The script puts one sleep in the background, records its pid and then sleeps itself. Killing
  // only the script would leave that first sleep running.
  const auto hung = t.write("h/zu-sync", "#!/bin/sh\nsleep 600 &\necho $! > '" + started.string() + "'\nsleep 600\n", 0755);
  // The script has to write its pid file within this time, since the check below needs it.
  EXPECT_EQ(engine_binary_version(hung, std::chrono::milliseconds(300)), std::nullopt);
  std::string pid;
  std::ifstream(started) >> pid;
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for whoever adopted it.
  const auto gone = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
  };
  // Polled, because a killed process does not vanish at the moment the signal is sent.
  EXPECT_TRUE(zu::testing::eventually(gone));
}

}  // namespace
}  // namespace zu::pass
