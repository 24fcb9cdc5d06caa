// The real engine updating itself from a loopback feed: `update --check`
// swaps the executable and re-execs the same process without a descriptor of
// the old image; a deb engine only reports its package; two checks at once
// download once; a tampered feed changes nothing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "serve_home.hpp"
#include "update_fixture.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) { return update_test::read_all(p); }

// The engine as it would sit in the user's folder: a copy of the test engine.
std::string install_copy(const fs::path& bin) {
  // A copy, because a successful update overwrites the file; the built engine is shared by the
  // tests and also serves as the reference for an untouched one.
  fs::create_directories(bin);
  fs::copy_file(zu::testing::built_path(ZU_UPDATE_TEST_ENGINE), bin / "zu-sync", fs::copy_options::overwrite_existing);
  return (bin / "zu-sync").string();
}

// The socket inodes a process holds: a re-exec'd engine must hold none of the old ones.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  // Each entry in this folder is a link named after a descriptor number.
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  // With an error code, a folder that cannot be opened gives an empty set instead of an exception,
  // so callers must check that a first reading is not empty.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (std::stoi(e.path().filename().string()) <= 2) continue;  // the test's own pipes
    // The link text looks like socket:[12345]. Descriptor numbers are reused after an exec, but
    // this number belongs to the object itself, so comparing texts shows whether the same socket
    // or pipe is still open.
    const auto target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:") || target.starts_with("pipe:")) out.insert(target);
  }
  return out;
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs a real engine process against a feed served by the test. The settings reach the process
// through its environment, so a test that changes one does so before home_.start().
class EngineUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = home_.env();
    zu::testing::set_var(env, "ZUSYNC_UPDATE_FEED", server_.url("/feed/stable.json"));
    // Points the updater at the copy in bin_, the file that an install will replace.
    zu::testing::set_var(env, "ZUSYNC_UPDATE_EXE", engine_);
    zu::testing::set_var(env, "ZUSYNC_UPDATE_KIND", "user");
    // The loop stays asleep: every check here is asked for.
    zu::testing::set_var(env, "ZUSYNC_UPDATE_DELAY_S", "100000");
    // Clears a value that the surrounding environment may have set; even an empty one turns
    // updates off, as the last test here shows.
    zu::testing::unset_var(env, "ZUSYNC_NO_UPDATE");
  }
  // Offers 0.3.0 with the package under key at /feed/pkg/<file>.
  void offer(const std::string& key, const std::string& package, Reply served = {}) {
    const auto payload = payload_text("0.3.0", {{key, package}});
    // The package is served as <key>.bin. A deb package keeps that name on disk, while a
    // linux-x86_64 one is stored as zu-sync-0.3.0-linux-x86_64.
    server_.set("/feed/stable.json", Reply{200, envelope_text(payload, {{key, "./pkg/" + key + ".bin"}})});
    served.body = package;
    server_.set("/feed/pkg/" + key + ".bin", served);
  }
  fs::path updates() const { return home_.path() / "home" / "updates"; }
  // A missing answer is recorded as a failure and turned into a null value, so the caller's
  // comparisons fail instead of dereferencing nothing.
  json::Value ask(std::string_view line) {
    auto v = home_.ask_one(line);
    EXPECT_TRUE(v) << line;
    return v ? *v : json::Value();
  }

  zu::testing::TempDir bin_{"zu-update-bin"};
  // Initialisers run in declaration order: bin_ must exist before the copy is made in it, and
  // home_ needs the path of that copy. Reordering these members breaks the fixture.
  std::string engine_ = install_copy(bin_.path());
  serve_home::ServeHome home_{engine_, "zu-update-serve"};
  HttpServer server_;
};

TEST_F(EngineUpdate, CheckReplacesTheExecutableAndReexecsTheSameProcess) {
  // The package is a script standing in for the new engine. With --version it names itself 0.3.0
  // and exits; otherwise it sets a marker variable and execs the built test engine with the same
  // arguments, so the marker proves that the new run came through the replaced file.
  const std::string wrapper = std::string("#!/bin/sh\n") +
                              "if [ \"$1\" = --version ]; then echo 'zu-sync 0.3.0'; exit 0; fi\n"
                              "export ZU_UPDATE_TEST_GENERATION=2\n"
                              "exec '" + zu::testing::built_path(ZU_UPDATE_TEST_ENGINE) + "' \"$@\"\n";
  offer("linux-x86_64", wrapper);
  // Read before the service starts, since the file has other contents once the update is
  // installed.
  const std::string old_bytes = read_all(engine_);
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  const pid_t pid = p.pid();
  // Taken once the API listens, so the listening socket is among the ones that must be gone later.
  const auto before = socket_inodes(pid);
  ASSERT_FALSE(before.empty());

  zu::testing::ProcessOptions check;
  // This is a second, short-lived process. Its "ready" reply reports the finished download; the
  // install and restart happen afterwards in the service, which is why the test then waits on the
  // log.
  check.argv = {engine_, "update", "--check", "--json"};
  check.env = home_.env();
  const auto r = zu::testing::run_process(check);
  ASSERT_TRUE(r.ok()) << r.describe() << r.out;
  const auto reply = json::parse(r.out);
  ASSERT_TRUE(reply) << r.out;
  EXPECT_EQ((*reply)["state"], "ready") << r.out;
  EXPECT_EQ((*reply)["version"], "0.3.0");
  EXPECT_EQ((*reply)["kind"], "user");
  EXPECT_EQ((*reply)["needs_admin"], false);

  // The same process logs the install and opens its API a second time.
  const auto until = std::chrono::steady_clock::now() + zu::testing::kDeadline;
  // The log spans both runs: the first match is the original start, the second the start after the
  // exec.
  while (count(home_.log(), "API local en ") < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  const auto log = home_.log();
  ASSERT_EQ(count(log, "API local en "), 2u) << log;
  EXPECT_NE(log.find("Zu Sync 0.3.0 instalado: vuelvo a arrancar"), std::string::npos) << log;
  // Signal 0 delivers nothing and only tests that the pid exists; an exec keeps the pid, a newly
  // spawned process would have another.
  ASSERT_EQ(::kill(pid, 0), 0);
  // Entries in environ end in a NUL byte, and it shows the environment given at the last exec.
  // Searching with the NUL matches the whole value, so a generation of 20 would not pass for 2.
  const auto environ_text = read_all("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_NE(environ_text.find(std::string("ZU_UPDATE_TEST_GENERATION=2") + '\0'), std::string::npos);
  // argv[0] is the built engine rather than engine_, because the script's own exec ran last;
  // "serve" shows that the original arguments were passed through.
  EXPECT_EQ(read_all("/proc/" + std::to_string(pid) + "/cmdline"), zu::testing::built_path(ZU_UPDATE_TEST_ENGINE) + '\0' + "serve" + '\0');
  const auto status = ask(R"({"action":"update.status"})");
  // The ready state was held by the old image; the new one starts without any check behind it.
  EXPECT_EQ(status["state"], "idle") << status;

  // Nothing of the old image survived the exec.
  const auto after = socket_inodes(pid);
  for (const auto& s : after) EXPECT_EQ(before.count(s), 0u) << s << " survived the exec";
  // The left side counts all descriptors while before holds only sockets and pipes above 2, hence
  // the allowance of 32.
  EXPECT_LE(serve_home::open_fd_count(pid), static_cast<int>(before.size()) + 32);

  EXPECT_EQ(read_all(engine_), wrapper);
  // The replaced executable is kept under this name, the one that pruning spares and that no
  // package may take.
  EXPECT_TRUE(read_all(updates() / "zu-sync.prev") == old_bytes);
  // Neither the name from the location nor the one built from the version is left: the package was
  // moved or removed once installed.
  EXPECT_FALSE(fs::exists(updates() / "linux-x86_64.bin"));
  EXPECT_FALSE(fs::exists(updates() / "zu-sync-0.3.0-linux-x86_64"));
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(EngineUpdate, DebPackageWaitsForAnAdministratorAndTwoChecksDownloadOnce) {
  // Overrides the "user" kind from SetUp, and has to come before start().
  zu::testing::set_var(home_.env(), "ZUSYNC_UPDATE_KIND", "deb");
  const std::string package(300'000, 'd');
  // 300,000 bytes make 37 pieces of up to 8192, about 74 ms in all, which gives the two requests
  // time to overlap.
  offer("deb", package, Reply{200, {}, 8192, 2ms});
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  auto first = std::async(std::launch::async, [&] { return ask(R"({"action":"update.check"})"); });
  auto second = std::async(std::launch::async, [&] { return ask(R"({"action":"update.check"})"); });
  for (const auto& reply : {first.get(), second.get()}) {
    EXPECT_EQ(reply["state"], "ready") << reply;
    EXPECT_EQ(reply["kind"], "deb");
    EXPECT_EQ(reply["needs_admin"], true);
    // value() yields null when there is no path, so a missing field fails the comparison.
    EXPECT_EQ(reply.value("path", json::Value()), (updates() / "deb.bin").string());
  }
  EXPECT_EQ(server_.hits("/feed/pkg/deb.bin"), 1);
  EXPECT_TRUE(read_all(updates() / "deb.bin") == package);
  EXPECT_FALSE(fs::exists(updates() / "deb.bin.part"));
  // No install step acts on it: still ready, the engine untouched.
  const auto status = ask(R"({"action":"update.status"})");
  EXPECT_EQ(status["state"], "ready") << status;
  EXPECT_TRUE(read_all(engine_) == read_all(zu::testing::built_path(ZU_UPDATE_TEST_ENGINE)));
  EXPECT_EQ(home_.log().find("instalado"), std::string::npos);
  EXPECT_FALSE(fs::exists(updates() / "zu-sync.prev"));
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(EngineUpdate, TamperedFeedChangesNothing) {
  const auto payload = payload_text("0.3.0", {{"linux-x86_64", "x"}});
  auto tampered = json::parse(envelope_text(payload, {{"linux-x86_64", "./pkg/x"}})).value();
  // Same version, key and size, with only the digest differing from what was signed.
  tampered["payload"] = base64_encode(payload_text("0.3.0", {{"linux-x86_64", "y"}}));
  server_.set("/feed/stable.json", Reply{200, json::write(tampered)});
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  const auto reply = ask(R"({"action":"update.check"})");
  EXPECT_EQ(reply["state"], "failed") << reply;
  EXPECT_EQ(reply["error"], "FIRMA NO VÁLIDA");
  EXPECT_EQ(server_.hits("/feed/pkg/x"), 0);
  // The feed is refused before the updates folder is even created.
  EXPECT_FALSE(fs::exists(updates()));
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(EngineUpdate, TerminationEndsADownloadUnderWay) {
  zu::testing::set_var(home_.env(), "ZUSYNC_UPDATE_KIND", "deb");
  // Over a hundred seconds to send: the service must not wait for it.
  offer("deb", std::string(10'000'000, 'd'), Reply{200, {}, 1000, 10ms});
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  // Uses home_.ask directly, because the service may stop before it answers and the fixture's ask
  // would count that as a failure.
  auto check = std::async(std::launch::async, [&] { return home_.ask(R"({"action":"update.check"})" "\n", 1); });
  const auto until = std::chrono::steady_clock::now() + zu::testing::kDeadline;
  // Status must be answered while the check is still running, or this loop could not see the
  // download.
  while (ask(R"({"action":"update.status"})")["state"] != "downloading" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  p.terminate();
  // 30 seconds is far less than the download needs, so a service that waited for it to finish
  // would fail here.
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
  // The answer does not matter; this joins the thread while the fixture is still alive.
  check.get();
  EXPECT_FALSE(fs::exists(updates() / "deb.bin"));
}

TEST_F(EngineUpdate, LoopChecksAfterItsFirstDelayAndLogsTheOutcome) {
  // The plus sign is deliberate: the delay must be read as 0 with it, so the first check comes at
  // once.
  zu::testing::set_var(home_.env(), "ZUSYNC_UPDATE_DELAY_S", "+0");
  // A long interval keeps a second check from starting, which the single request counted below
  // relies on.
  zu::testing::set_var(home_.env(), "ZUSYNC_UPDATE_EVERY_S", "100000");
  zu::testing::set_var(home_.env(), "ZUSYNC_UPDATE_KIND", "deb");
  server_.set("/feed/stable.json", Reply{200, envelope_text(payload_text("0.1.9", {}), json::Value::object())});
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  const auto until = std::chrono::steady_clock::now() + zu::testing::kDeadline;
  while (home_.log().find("actualización: ") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  const auto log = home_.log();
  // Matched in two parts, since the time between them changes from run to run.
  EXPECT_NE(log.find("actualización: UpToDate { at: "), std::string::npos) << log;
  EXPECT_NE(log.find(" } (tipo Some(\"deb\"))"), std::string::npos) << log;
  EXPECT_EQ(server_.hits("/feed/stable.json"), 1);
  EXPECT_EQ(ask(R"({"action":"update.status"})")["state"], "up_to_date");
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(EngineUpdate, UpdatesOffStillAnswerACheckThatIsAskedFor) {
  // The variable is set but empty: being present is enough to switch the loop off.
  zu::testing::set_var(home_.env(), "ZUSYNC_NO_UPDATE", "");
  offer("linux-x86_64", "x");
  // Replaces the 0.3.0 feed that offer has just set; only its package route remains.
  server_.set("/feed/stable.json",
              Reply{200, envelope_text(payload_text("0.2.0", {}), json::Value::object())});
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  EXPECT_NE(home_.log().find("actualizaciones: apagadas"), std::string::npos) << home_.log();
  const auto hello = ask(R"({"action":"hello"})");
  // Before any check the state reads "off". The check asked for below replaces it with a real
  // outcome, while auto stays false.
  EXPECT_EQ(hello["update"]["state"], "off") << hello;
  EXPECT_EQ(hello["update"]["auto"], false);
  EXPECT_EQ(hello["install_kind"], "user");
  const auto reply = ask(R"({"action":"update.check"})");
  EXPECT_EQ(reply["state"], "up_to_date") << reply;
  EXPECT_EQ(reply["auto"], false);
  EXPECT_GT(reply["last_check"].get<std::int64_t>(), 0);
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace zu::sync
