// The native-messaging host as its own process over pipes: answers without a
// program, the launch of a fake program, the size limit, and the relay to a
// socket that stands in for the running program.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "native_frames.hpp"
#include "zu/fd.hpp"
#include "zu/pass/browser/local_socket.hpp"
#include "zu/pass/browser/native_host.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/wait.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using namespace zu::pass::browser;
using zu::test::bodies;
using zu::test::frame;
using zu::test::length_only;
namespace fs = std::filesystem;

// Points the runtime folder at a fresh temporary one, so the host finds no socket there unless the
// test makes it, and a program running on the machine is not reached. Each run() is a new host
// process.
struct HostRun {
  zu::testing::TempDir dir{"host"};
  zu::testing::ScopedEnv env;
  HostRun() { env.set("XDG_RUNTIME_DIR", dir.path().string()).unset("APPIMAGE"); }
  zu::testing::ProcessResult run(std::string_view input, std::string exe = "-") {
    return zu::testing::run_process({zu::testing::built_path(ZU_HOST_PROBE), exe}, input);
  }
};

TEST(NativeHost, AnswersItselfWithoutProgram) {
  HostRun h;
  // The four messages are an object, text that is not JSON, an array and an empty body. The last
  // three have no rid to return, yet each must get its answer.
  auto r = h.run(frame(R"({"type":"hello","rid":5})") + frame("not json") + frame("[1,2]") + frame(""));
  ASSERT_TRUE(r.ok()) << r.describe();
  auto b = bodies(r.out);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0], R"({"error":"app_not_running","rid":5,"type":"error"})");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(b[i], R"({"error":"app_not_running","rid":null,"type":"error"})");
}

TEST(NativeHost, LaunchStartsProgramInBackground) {
  HostRun h;
  fs::path mark = h.dir / "started";
  // The script appends its arguments to the mark file, so two launches must leave two lines.
  fs::path script = h.dir.write("fake-zupass", "#!/bin/sh\necho \"$@\" >> '" + mark.string() + "'\n", 0755);
  auto r = h.run(frame(R"({"type":"launch","rid":9})") + frame(R"({"rid":10,"type":"launch"})"), script.string());
  ASSERT_TRUE(r.ok()) << r.describe();
  auto b = bodies(r.out);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], R"({"ok":true,"rid":9,"type":"launched"})");
  EXPECT_EQ(b[1], R"({"ok":true,"rid":10,"type":"launched"})");
  std::string text;
  // The launched scripts are not waited for and may outlive the host, so the file is read again
  // until both lines are there or the time is up.
  zu::testing::eventually(
      [&] {
        std::ifstream f(mark);
        text.assign(std::istreambuf_iterator<char>(f), {});
        return text == "--background\n--background\n";
      },
      zu::testing::kDeadline, std::chrono::milliseconds(20));
  EXPECT_EQ(text, "--background\n--background\n");

  auto none = h.run(frame(R"({"type":"launch","rid":1})"));
  ASSERT_EQ(bodies(none.out).size(), 1u);
  // Without a program the answer still has the type "launched"; only ok tells that nothing was
  // started.
  EXPECT_EQ(bodies(none.out)[0], R"({"ok":false,"rid":1,"type":"launched"})");
}

TEST(NativeHost, LengthLimitsAndEnds) {
  HostRun h;
  // One byte above the limit. The length alone is refused, so no answer comes out. The exit status
  // is still 0, because the probe ignores the result of run_browser_host.
  auto over = h.run(length_only(1048577) + std::string(16, 'x'));
  EXPECT_TRUE(over.ok()) << over.describe();
  EXPECT_EQ(over.out, "");
  // Two of the four length bytes count as the end of input.
  auto two = h.run(length_only(5).substr(0, 2));
  EXPECT_TRUE(two.ok()) << two.describe();
  EXPECT_EQ(two.out, "");
  // 1048574 letters and two quotes make 1048576 bytes, exactly the limit. The text is a JSON
  // string and not an object, hence the null rid.
  std::string big = "\"" + std::string(1048574, 'a') + "\"";
  ASSERT_EQ(big.size(), 1048576u);
  auto exact = h.run(frame(big));
  EXPECT_TRUE(exact.ok()) << exact.describe();
  ASSERT_EQ(bodies(exact.out).size(), 1u);
  EXPECT_EQ(bodies(exact.out)[0], R"({"error":"app_not_running","rid":null,"type":"error"})");
}

// A stand-in program: takes one connection, reads to the end, answers.
TEST(NativeHost, RelaysBothWaysWhenConnected) {
  HostRun h;
  fs::path path = browser_socket_path();
  ASSERT_EQ(path, h.dir / "zupass" / "browser.sock");
  ASSERT_TRUE(prepare_socket_dir(path.parent_path()));
  zu::UniqueFd lst(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(lst.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening before the host starts is enough: the kernel queues the connection even if the
  // server thread has not reached accept4.
  ASSERT_EQ(::listen(lst.get(), 4), 0);
  std::string received;
  std::thread server([&] {
    zu::UniqueFd c(::accept4(lst.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[4096];
    // This loop ends only when the host shuts down its sending side after its own input ended.
    // Without that step the host and the server would wait for each other.
    ssize_t n;
    while ((n = ::read(c.get(), buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    // Covers three cases: a line with trailing spaces and a carriage return to trim, a blank line
    // to skip, and a last line without a line feed that still counts. Two messages must come out.
    std::string reply = "{\"type\":\"shown\"}  \r\n   \n{\"x\":\"\xC3\xA9\"}";
    (void)zu::write_all(c.get(), reply);
  });
  auto r = h.run(frame("{ \"type\": \"show\", \"rid\": 3, \"n\": \"\xC3\xA9\" }"));
  // The join must come before received is read, since the server thread writes to it.
  server.join();
  EXPECT_TRUE(r.ok()) << r.describe();
  // The line is the message parsed and written anew: the spaces are gone, the keys are sorted and
  // the é is kept as UTF-8.
  EXPECT_EQ(received, "{\"n\":\"\xC3\xA9\",\"rid\":3,\"type\":\"show\"}\n");
  auto b = bodies(r.out);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], R"({"type":"shown"})");
  EXPECT_EQ(b[1], "{\"x\":\"\xC3\xA9\"}");
}

TEST(LocalSocket, PathRule) {
  zu::testing::TempDir dir{"xdg"};
  zu::testing::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_EQ(browser_socket_path(), dir / "zupass" / "browser.sock");
  std::string tmp = "/tmp/zupass-" + std::to_string(::getuid()) + "/browser.sock";
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(browser_socket_path(), tmp);
  // An empty value is treated like an unset one.
  env.set("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(browser_socket_path(), tmp);
  // The variable now names a plain file, which is no folder, so the fallback applies again.
  env.set("XDG_RUNTIME_DIR", dir.write("file", "x").string());
  EXPECT_EQ(browser_socket_path(), tmp);
}

TEST(LocalSocket, StaleRemovalOnlyForOwnSockets) {
  zu::testing::TempDir dir{"stale"};
  fs::path file = dir.write("plain", "x");
  // A plain file is refused although this user owns it, and it must still exist afterwards.
  EXPECT_FALSE(remove_stale_socket(file));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(remove_stale_socket(dir / "missing"));
}

}  // namespace
