// The real `zu-sync serve` in a temporary home, driven over api.sock.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "zu/fd.hpp"
#include "zu/json.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

#include "serve_home.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using zu::testing::kDeadline;

using serve_home::connect_to;
using serve_home::open_fd_count;
using serve_home::read_lines;
using serve_home::socket_write;

// Whether the peer closed without sending anything more.
bool closed_quietly(int fd) {
  // wait_fd gives 0 when the time runs out, so a peer that stays open without sending counts as a
  // failure here. A read of 0 is an orderly end; a stray byte gives 1 and a socket error -1, and
  // both make this false.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  char c;
  return wait_fd(fd, POLLIN, until) > 0 && ::recv(fd, &c, 1, 0) == 0;
}

// ASSERT_ macros need a function returning void, which is why the helper is wrapped. A failed send
// is recorded but ends just this wrapper, so the calling test goes on to its next line.
void send_all(int fd, std::string_view bytes) { ASSERT_TRUE(serve_home::send_all(fd, bytes)); }

// Each test gets a home folder of its own through this fixture. The number n tells runs in one
// home apart: start(1) is followed by wait_listening(1) and log(1).
class Serve : public ::testing::Test {
 protected:
  std::filesystem::path sock() const { return home_.sock(); }
  zu::testing::Process start(int n = 0) { return home_.start(n); }
  std::string log(int n = 0) const { return home_.log(n); }
  bool wait_listening(int n = 0) { return home_.wait_listening(n); }
  std::string ask(std::string_view lines, std::size_t replies) {
    auto got = home_.ask(lines, replies);
    EXPECT_FALSE(got.empty()) << "no reply to " << lines;
    return got;
  }
  json::Value ask_one(std::string_view line) {
    auto v = home_.ask_one(line);
    EXPECT_TRUE(v) << line;
    return v ? *v : json::Value();
  }

  // Must stay declared before env_: members are initialised in declaration order, and env_ refers
  // to the list inside home_. Tests that need other variables copy the list first, so the home's
  // own settings stay as they were.
  serve_home::ServeHome home_{zu::testing::built_path(ZU_SYNC_PROGRAM)};
  zu::testing::EnvList& env_ = home_.env();
};

zu::testing::ProcessOptions serve_options(const zu::testing::EnvList& env) {
  zu::testing::ProcessOptions o;
  o.argv = {zu::testing::built_path(ZU_SYNC_PROGRAM), "serve"};
  o.env = env;
  return o;
}

TEST_F(Serve, ProtocolLinesModesAndShutdown) {
  auto p = start();
  ASSERT_TRUE(wait_listening()) << log();
  // Four lines give three replies, as the empty one is skipped. [1,2] is valid JSON without an
  // action, so it gets unknown_action with a null id; two objects on one line are not one JSON
  // text and get bad_json.
  const std::string got = ask("{\"action\":\"ping\",\"id\":\"a1\"}\n[1,2]\n\n{}{}\n", 3);
  const auto lines = zu::testing::split_lines(got);
  ASSERT_EQ(lines.size(), 3u) << got;
  auto ping = json::parse(lines[0]);
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["id"], "a1");
  EXPECT_EQ((*ping)["ok"], true);
  EXPECT_EQ((*ping)["version"], "0.2.0");
  EXPECT_EQ((*ping)["device"].get<std::string>().size(), 16u);
  EXPECT_EQ(lines[1], R"({"detail":"unknown_action","error":"unknown_action","id":null,"ok":false})");
  // This reply is compared as raw text, because its keys are not in ascending order as in the
  // reply above: ok comes before error. With its newline it is 32 bytes.
  EXPECT_EQ(lines[2] + "\n", R"({"ok":false,"error":"bad_json"})" "\n");
  EXPECT_EQ(lines[2].size() + 1, 32u);

  struct stat st {};
  ASSERT_EQ(::lstat(sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(sock().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second service on the same data folder stops at its lock, before it
  // opens state.db.
  auto second = zu::testing::run_process(serve_options(env_));
  EXPECT_EQ(second.exit_code, 1);
  const auto home = home_.path() / "home";
  EXPECT_NE(second.err.find("ya hay un Zu Sync en marcha (carpeta " + home.string() + ")"), std::string::npos)
      << second.err;
  // One with a folder of its own but the same socket finds the first one answering.
  auto other_env = env_;
  // A separate home gets this run past the data folder's lock, so that the socket check is what
  // stops it.
  zu::testing::set_var(other_env, "ZUSYNC_HOME", (home_.path() / "other").string());
  zu::testing::set_var(other_env, "ZUSYNC_SOCKET", sock().string());
  auto third = zu::testing::run_process(serve_options(other_env));
  EXPECT_EQ(third.exit_code, 1);
  EXPECT_NE(third.err.find("ya hay un Zu Sync en marcha (socket " + sock().string() + ")"), std::string::npos)
      << third.err;

  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
  // The socket file outlives a clean exit, so a later start finds an old one at its path. The
  // second start in the same home must replace it and answer.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(sock())));
  auto again = start(1);
  ASSERT_TRUE(wait_listening(1)) << log(1);
  EXPECT_EQ(ask_one(R"({"action":"ping"})")["ok"], true);
  again.terminate();
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(Serve, StaleFilesAndForeignFolders) {
  // A regular file at the path is not ours to remove: the bind fails.
  { std::ofstream(sock()) << "keep"; }
  auto r = zu::testing::run_process(serve_options(env_));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("socket " + sock().string()), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(sock()));
  std::filesystem::remove(sock());
  // A socket folder of another user is refused.
  const auto other = home_.path() / "other";
  std::filesystem::create_directories(other);
  // Giving a folder to another owner takes privilege on Linux; when it is refused the test stops
  // here, as the rest would prove nothing.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  auto env = env_;
  zu::testing::set_var(env, "ZUSYNC_SOCKET", (other / "api.sock").string());
  r = zu::testing::run_process(serve_options(env));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("es de otro usuario"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(other / "api.sock"));
}

TEST_F(Serve, ConnectionOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  auto p = start();
  ASSERT_TRUE(wait_listening()) << log();
  int fds[2];
  // The child cannot report through gtest, as its records live in a copy of the memory, so
  // whatever reply it reads goes back through this pipe.
  ASSERT_EQ(::pipe(fds), 0);
  // The child leaves by _exit on each path, so neither the test framework nor the fixture's
  // destructors run a second time in it. Its exit code tells the step that failed: 2 for the
  // change of user, 3 for the connection.
  const pid_t child = ::fork();
  if (child == 0) {
    // Effective uid nobody (what SO_PEERCRED reports), file-system uid root
    // (so the 0700 folder lets the path through).
    if (::setresuid(0, 65534, 0) != 0) ::_exit(2);
    ::setfsuid(0);
    UniqueFd fd = connect_to(sock());
    if (!fd) ::_exit(3);
    const char line[] = "{\"action\":\"ping\"}\n";
    (void)::send(fd.get(), line, sizeof line - 1, MSG_NOSIGNAL);
    const std::string got = read_lines(fd.get(), 1);
    (void)::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Without this an empty pipe would pass the test even if the child never reached the socket.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not connect";
  char buf[256];
  // End of file shows up as 0 only since the parent closed its own write end and the child has
  // exited; with a writer left, this read would block.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0) << "another uid got a reply";
  ::close(fds[0]);
  EXPECT_EQ(ask_one(R"({"action":"ping"})")["ok"], true);
}

TEST_F(Serve, ActionTables) {
  auto p = start();
  ASSERT_TRUE(wait_listening()) << log();
  // Each row pairs a request with the error key it must get. The trash.restore rows mark the edge
  // of a usable id: a string, a fraction and 18446744073709551615, which exceeds a signed 64-bit
  // integer, count as missing, while 5 is accepted and fails later with no_group.
  const struct {
    const char* request;
    const char* error;
  } failures[] = {
      {R"({"action":"Ping"})", "unknown_action"},
      {R"({"action":"trash.restore"})", "missing_id"},
      {R"({"action":"trash.restore","id":"5"})", "missing_id"},
      {R"({"action":"trash.restore","id":5.5})", "missing_id"},
      {R"({"action":"trash.restore","id":18446744073709551615})", "missing_id"},
      {R"({"action":"trash.restore","id":5})", "no_group"},
      {R"({"action":"pair.wait","secs":0})", "cancelled"},
      {R"({"action":"pair.join"})", "missing_input"},
      {R"({"action":"pair.join","input":"12345678","host":"example.com"})", "bad_host"},
      {R"({"action":"revoke.propose"})", "missing_device"},
      {R"({"action":"device.remove","device":7})", "missing_device"},
      {R"({"action":"sync.versions","app":"pass"})", "missing_path"},
      {R"({"action":"folders.enable"})", "missing_app"},
      {R"({"action":"trash.list","app":"nope"})", "unknown_app"},
      {R"({"action":"scan","app":"pass"})", "folder_disabled"},
      {R"({"action":"sync.restore","id":1})", "needs_confirmation"},
      // ZUSYNC_HOME without ZUSYNC_UPDATE_FEED: the check is refused.
      {R"({"action":"update.check"})", "disabled"},
  };
  for (const auto& c : failures) {
    const auto v = ask_one(c.request);
    EXPECT_EQ(v["ok"], false) << c.request;
    EXPECT_EQ(v["error"], c.error) << c.request << " -> " << json::write(v);
  }
  EXPECT_EQ(ask_one(R"({"action":"sync.restore"})")["detail"], "needs_confirmation: zu-sync trash restore <id>");

  // Reply keys per action, in the order written on the wire.
  const struct {
    // Row order matters, as the requests share one running service: app.register switches the test
    // folder on for the rows after it, and folders.disable comes last so that the checks below the
    // loop start from a folder that is off.
    const char* request;
    const char* keys;
  } shapes[] = {
      {R"({"action":"ping","id":{"x":[1]}})", "device,id,ok,version"},
      {R"({"action":"hello"})",
       "api,device,devices,id,install_kind,name,ok,paired,pid,platform,supervisor,this_revoked,update,version"},
      {R"({"action":"status"})",
       "addrs,anchor,device,devices,folders,id,name,ok,pairing,port,relays,root,started,stats,store_bytes,trash,version"},
      {R"({"action":"status","app":"test"})", "devices,folder,id,ok"},
      {R"({"action":"devices"})", "devices,group,id,ok,proposals,revoked,this_revoked"},
      {R"({"action":"pair.status"})", "id,ok,open,state"},
      {R"({"action":"pair.cancel"})", "id,ok"},
      {R"({"action":"revoke.list"})", "id,ok,proposals"},
      {R"({"action":"folders"})", "apps,folders,id,ok"},
      {R"({"action":"app.register","app":"test"})", "already,app,enabled,id,ok,path"},
      {R"({"action":"app.status","app":"test"})", "app,devices,folder,id,ok,pairing"},
      {R"({"action":"sync.folder","app":"test"})", "app,enabled,id,ok,path"},
      {R"({"action":"sync.versions","app":"test","path":"a.txt"})", "current,id,ok,versions"},
      {R"({"action":"trash.list"})", "days,id,items,ok"},
      {R"({"action":"scan"})", "id,ok,scanned"},
      {R"({"action":"sync.now","app":"test"})", "id,ok,scanned"},
      {R"({"action":"folders.confirm","app":"test"})", "count,id,ok"},
      {R"({"action":"folders.reject","app":"test"})", "count,id,ok"},
      {R"({"action":"gc"})", "chunks_removed,id,ok,purged"},
      {R"({"action":"update.status"})", "auto,current,id,kind,last_check,needs_admin,ok,state"},
      {R"({"action":"folders.disable","app":"test"})", "app,id,ok,path"},
  };
  for (const auto& c : shapes) {
    const auto line = ask(std::string(c.request) + "\n", 1);
    const auto v = json::parse(line.substr(0, line.find('\n')));
    ASSERT_TRUE(v) << line;
    std::string keys;
    // Joins the keys with commas: a reply with id and ok gives "id,ok". An id key is expected even
    // where the request sent none.
    for (const auto& [k, value] : v->items()) keys += (keys.empty() ? "" : ",") + k;
    EXPECT_EQ(keys, c.keys) << c.request << " -> " << line;
    // Written in ascending key order: what the sorted parse gives back.
    EXPECT_EQ(json::write(*v) + "\n", line) << c.request;
  }
  const auto hello = ask_one(R"({"action":"hello"})");
  EXPECT_TRUE(hello["device"].is_object() || hello["device"].is_string());
  EXPECT_EQ(hello["paired"], false);
  EXPECT_EQ(ask_one(R"({"action":"app.register","app":"test"})")["already"], false);
  EXPECT_EQ(ask_one(R"({"action":"app.register","app":"test"})")["already"], true);
  EXPECT_TRUE(ask_one(R"({"action":"status","app":"test"})")["folder"].is_object());
}

TEST_F(Serve, SubscribeAndLongLines) {
  auto p = start();
  ASSERT_TRUE(wait_listening()) << log();
  {
    UniqueFd fd = connect_to(sock());
    send_all(fd.get(), "{\"action\":\"subscribe\",\"id\":3,\"apps\":[\"pass\",3]}\n");
    EXPECT_EQ(read_lines(fd.get(), 1), "{\"id\":3,\"ok\":true}\n");
    // Later lines get no reply; enabling a folder publishes nothing here, so
    // the stream stays silent.
    send_all(fd.get(), "{\"action\":\"ping\"}\n");
    // 0 means the wait ran out with nothing to read; a closed connection would make the socket
    // readable and fail this too.
    EXPECT_EQ(wait_fd(fd.get(), POLLIN, std::chrono::steady_clock::now() + 300ms), 0);
  }
  {
    UniqueFd fd = connect_to(sock());
    // A line past 1 MiB: the reply before it comes, then the connection ends.
    std::string big = "{\"action\":\"ping\"}\n{\"x\":\"" + std::string((1u << 20) + 10, 'a');
    // More than 1 MiB may not fit the socket's buffers, so a second thread writes while this one
    // reads; on one thread the write could block for as long as the service stops reading.
    std::thread writer([&] { (void)write_all(fd.get(), big, socket_write()); });
    const std::string got = read_lines(fd.get(), 1);
    EXPECT_NE(got.find("\"ok\":true"), std::string::npos) << got;
    EXPECT_TRUE(closed_quietly(fd.get()));
    ::shutdown(fd.get(), SHUT_RDWR);
    // The shutdown must come first: it ends a write still blocked on the socket, which would
    // otherwise keep the join waiting.
    writer.join();
  }
  {
    // Invalid UTF-8 ends the connection with no reply.
    UniqueFd fd = connect_to(sock());
    send_all(fd.get(), "{\"action\":\"ping\",\"x\":\"\xff\"}\n");
    EXPECT_TRUE(closed_quietly(fd.get()));
  }
  EXPECT_EQ(ask_one(R"({"action":"ping"})")["ok"], true);
}

TEST_F(Serve, LoadAndDroppedConnections) {
  auto p = start();
  ASSERT_TRUE(wait_listening()) << log();
  ask_one(R"({"action":"ping"})");
  const int baseline = open_fd_count(p.pid());
  ASSERT_GT(baseline, 0);
  // 100 clients in parallel, each pipelining its requests on one connection.
  constexpr int kClients = 100;
  const int requests = std::getenv("ZU_API_LOAD_REQUESTS") ? std::atoi(std::getenv("ZU_API_LOAD_REQUESTS")) : 200;
  // The server's memory over the load, for the record (the sanitizer's own
  // bookkeeping makes a bound here meaningless).
  const auto memory = [&](const char* when) {
    const long rss = serve_home::proc_status_value(p.pid(), "VmRSS");
    const long hwm = serve_home::proc_status_value(p.pid(), "VmHWM");
    std::printf("serve memory %s %d x %d requests: VmRSS %ld kB, VmHWM %ld kB\n", when, kClients, requests, rss, hwm);
    RecordProperty(std::string("vm_hwm_kb_") + when, static_cast<int>(hwm));
  };

  std::atomic<int> answered{0};
  memory("before");
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them through the joins below.
    clients.emplace_back([&, c] {
      UniqueFd fd = connect_to(sock());
      if (!fd) return;
      std::string batch;
      for (int i = 0; i < requests; ++i)
        batch += "{\"action\":\"ping\",\"id\":" + std::to_string(c * 1'000'000 + i) + "}\n";
      // Writing the whole batch before reading could lock both sides: the service blocked on
      // unread replies, the client on a full send buffer.
      std::thread writer([&] { (void)write_all(fd.get(), batch, socket_write()); });
      const auto lines = zu::testing::split_lines(read_lines(fd.get(), static_cast<std::size_t>(requests)));
      writer.join();
      int ok = 0;
      for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        auto v = json::parse(lines[static_cast<std::size_t>(i)]);
        // Line i must carry the id of request i, so replies count only in the order sent. Client
        // 3's request 7 has id 3000007, which no other client uses while requests stay at or below
        // a million.
        if (v && (*v)["id"] == c * 1'000'000 + i && (*v)["ok"] == true) ++ok;
      }
      answered += ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * requests);
  memory("after");

  // 1,000 connections dropped in the middle of a line.
  for (int i = 0; i < 1000; ++i) {
    UniqueFd fd = connect_to(sock());
    ASSERT_TRUE(fd.valid());
    send_all(fd.get(), "{\"action\":\"pi");
  }
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  int now = open_fd_count(p.pid());
  // The service notices the closed peers in its own time, so the count is polled until it falls
  // back or the deadline passes.
  while (now > baseline && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    now = open_fd_count(p.pid());
  }
  // At most the baseline: it may hold a descriptor the service was still
  // closing then (the first ping's connection, a start-up task's file).
  EXPECT_LE(now, baseline);
  EXPECT_EQ(ask_one(R"({"action":"ping"})")["ok"], true);
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace zu::sync
