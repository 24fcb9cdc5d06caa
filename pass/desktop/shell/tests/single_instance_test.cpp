// Single instance and the activation hand-off between real processes of the
// demo program on a private session bus, and the pure rules behind them.
#include <gtest/gtest.h>
#include <signal.h>

#include "zu/files.hpp"

#include "demo.hpp"
#include "zu/pass/shell/activation.hpp"
#include "zu/pass/shell/generated_context.hpp"
#include "zu/webview/single_instance.hpp"
#include "zu/testing/built_path.hpp"

namespace {
using zu::json::Value;
using zu::test::Child;
using zu::test::event_line;

// Starts copies of the demo program as child processes and checks what they do from the JSON event
// lines they print and their exit codes. Where a test runs two copies, it waits for the first
// one's "ready" before starting the next, so it is settled which copy holds the name. The first
// copy is steered by lines on its input, such as "quit", and reports a later start as
// "second-instance". rest_of_output reads to the end, so it comes after a process was told to quit
// or has exited. The ShellActivation tests start no process and call the argument parser and the
// token slot directly.
Child start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> vars = {}) {
  return zu::test::start_demo(std::move(args), vars);
}

// All lines until the process has exited.
std::vector<Value> rest_of_output(Child& c) {
  std::vector<Value> out;
  // Lines that do not parse as JSON are dropped, so stray output does not fail a test.
  while (auto line = c.read_line())
    if (auto v = zu::json::parse(*line)) out.push_back(*v);
  return out;
}

TEST(ShellSingleInstance, NamesOfTheProgram) {
  EXPECT_EQ(zu::pass::kAppIdentifier, "com.veltrano.pass");
  EXPECT_EQ(zu::webview::single_instance_bus_name(zu::pass::kAppIdentifier), "com.veltrano.pass.SingleInstance");
  // The dots of the identifier become slashes here, because a D-Bus object path may not contain
  // dots, while the bus name keeps them.
  EXPECT_EQ(zu::webview::single_instance_object_path(zu::pass::kAppIdentifier), "/com/veltrano/pass/SingleInstance");
}

TEST(ShellSingleInstance, SecondStartHandsOverItsTokenAndExits) {
  auto first = start({"--window"});
  ASSERT_FALSE(event_line(first, "ready").is_null());
  auto second = start({"a1", "b 2"}, {{"XDG_ACTIVATION_TOKEN", "t1"}});
  EXPECT_EQ(second.wait_exit(), 0);
  auto got = event_line(first, "second-instance");
  ASSERT_TRUE(got.is_object());
  auto args = got["args"];
  // The program's path, the two arguments given, and the token appended as one more argument. "b
  // 2" arrives whole, which shows that the arguments are neither joined nor split at spaces on the
  // way.
  ASSERT_EQ(args.size(), 4u) << got;
  EXPECT_EQ(args[0], zu::testing::built_path(ZU_SHELL_DEMO));
  EXPECT_EQ(args[1], "a1");
  EXPECT_EQ(args[2], "b 2");
  EXPECT_EQ(args[3], "--zu-activation-token=t1");
  EXPECT_FALSE(got["cwd"].get<std::string>().empty());
  auto raise = event_line(first, "raise");
  // The event carries the bare token, with the "--zu-activation-token=" prefix taken off.
  EXPECT_EQ(raise["token"], "t1");
  first.write_line("quit");
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(ShellSingleInstance, WithoutATokenTheFacilityForwardsAlone) {
  auto first = start({"--window"});
  ASSERT_FALSE(event_line(first, "ready").is_null());
  // An unset variable and an empty one must act alike: no token argument is appended, so only the
  // path and "x" arrive, and the raise has a null token.
  for (auto token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (token) vars.emplace_back("XDG_ACTIVATION_TOKEN", *token);
    auto second = start({"x"}, vars);
    EXPECT_EQ(second.wait_exit(), 0);
    auto got = event_line(first, "second-instance");
    EXPECT_EQ(got["args"].size(), 2u) << got;
    EXPECT_EQ(event_line(first, "raise")["token"], nullptr);
  }
  first.write_line("quit");
  EXPECT_EQ(first.wait_exit(), 0);
}

// The running instance holds the name but cannot answer (stopped here): a
// later start says why and exits instead of running as a second instance.
TEST(ShellSingleInstance, UnansweredHandOffExitsWithoutStarting) {
  auto first = start({"--window"});
  ASSERT_FALSE(event_line(first, "ready").is_null());
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  const std::string err = zu::test::demo_session().root() + "/unanswered.err";
  auto env = zu::test::demo_session().env;
  Child second({zu::testing::built_path(ZU_SHELL_DEMO), "--window"}, env, -1, err);
  // The result is only stored here, because the first process must be continued before an
  // assertion can leave the test; otherwise it would stay stopped.
  const auto code = second.wait_exit();
  ::kill(first.pid(), SIGCONT);
  // No exit code means that the second start was still running when the wait gave up, so it is
  // ended here before the assertion below fails.
  if (!code) {
    second.terminate();
    second.wait_exit();
  }
  ASSERT_TRUE(code) << "the second start ran on";
  EXPECT_EQ(*code, 1);
  EXPECT_NE(zu::read_file(err, 1 << 20).value_or("").find("did not answer"), std::string::npos);
  for (auto& v : rest_of_output(second)) EXPECT_NE(v.value("event", ""), "ready") << v;
  first.write_line("quit");
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(ShellSingleInstance, BackgroundStartLeavesTheWindowAlone) {
  auto first = start({});  // no window yet
  ASSERT_FALSE(event_line(first, "ready").is_null());
  auto bg = start({"--background"}, {{"XDG_ACTIVATION_TOKEN", "t2"}});
  EXPECT_EQ(bg.wait_exit(), 0);
  auto got = event_line(first, "second-instance");
  // The token is handed over for a background start as well; it is up to the running instance not
  // to raise a window for it.
  EXPECT_EQ(got["args"].back(), "--zu-activation-token=t2");
  auto plain = start({});
  EXPECT_EQ(plain.wait_exit(), 0);
  first.write_line("quit");
  EXPECT_EQ(first.wait_exit(), 0);
  // Between the two starts: nothing for the background one, a new window for the second.
  std::vector<std::string> events;
  // Log lines may come at any point, so they are left out of the order compared below.
  for (auto& v : rest_of_output(first))
    if (v.value("event", "") != "log") events.push_back(v.value("event", ""));
  // The background start's "second-instance" was already read above, so the list opens with its
  // "handled" and no "show" before it. The plain start then gives "second-instance", "show" and
  // "handled", and the quit gives "exit".
  EXPECT_EQ(events, (std::vector<std::string>{"handled", "second-instance", "show", "handled", "exit"}));
}

TEST(ShellSingleInstance, SwitchedOffTwoRunSideBySide) {
  auto first = start({}, {{"ZUPASS_SINGLE_INSTANCE", "0"}});
  ASSERT_FALSE(event_line(first, "ready").is_null());
  auto second = start({}, {{"ZUPASS_SINGLE_INSTANCE", "0"}});
  ASSERT_FALSE(event_line(second, "ready").is_null());
  first.write_line("quit");
  second.write_line("quit");
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(second.wait_exit(), 0);
  for (auto& v : rest_of_output(first)) EXPECT_NE(v.value("event", ""), "second-instance");
}

TEST(ShellSingleInstance, SwitchedOffInTheNewProcessTheTokenStillGoesOver) {
  auto first = start({"--window"});
  ASSERT_FALSE(event_line(first, "ready").is_null());
  // Unlike in the test above, only the new process has the switch off, and it has a token: it
  // still hands over and exits with 0.
  auto second = start({}, {{"ZUPASS_SINGLE_INSTANCE", "0"}, {"XDG_ACTIVATION_TOKEN", "t3"}});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(event_line(first, "second-instance")["args"].back(), "--zu-activation-token=t3");
  first.write_line("quit");
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(ShellSingleInstance, FirstStartWithATokenRunsNormally) {
  auto first = start({}, {{"XDG_ACTIVATION_TOKEN", "t4"}});
  EXPECT_FALSE(event_line(first, "ready").is_null());
  first.terminate();  // SIGTERM ends the loop cleanly
  EXPECT_EQ(first.wait_exit(), 0);
}

// The first token argument decides, even when it is empty: "--zu-activation-token=" followed by
// "late" gives no token. Only the prefix is cut off, so "a=b c" keeps its own equals sign and
// space. "--background" counts in any position, even the first, and near misses such as
// "--backgrounds" or a single dash match nothing.
TEST(ShellActivation, SecondInstanceArguments) {
  struct Case {
    std::vector<std::string> args;
    bool background;
    std::optional<std::string> token;
  } cases[] = {
      {{"/bin/zupass"}, false, std::nullopt},
      {{"/bin/zupass", "--zu-activation-token=abc"}, false, "abc"},
      {{"/bin/zupass", "--zu-activation-token=", "--zu-activation-token=late"}, false, std::nullopt},
      {{"/bin/zupass", "--zu-activation-token=a=b c"}, false, "a=b c"},
      {{"/bin/zupass", "--background", "--zu-activation-token=x"}, true, "x"},
      {{"--background"}, true, std::nullopt},
      {{"/bin/zupass", "--backgrounds", "-zu-activation-token=x"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = zu::pass::parse_second_instance(c.args);
    EXPECT_EQ(r.background, c.background) << c.args.back();
    EXPECT_EQ(r.token, c.token) << c.args.back();
  }
}

// The limit itself is already too old: a token put at 1,000,000 is still returned at 1,029,999 but
// no longer at 1,030,000.
TEST(ShellActivation, PendingTrayTokenIsFreshFor30WholeSeconds) {
  struct Case {
    std::int64_t age_ms;
    bool kept;
  } cases[] = {{0, true}, {10'000, true}, {29'999, true}, {30'000, false}, {31'000, false}};
  for (const auto& c : cases) {
    zu::pass::put_pending_tray_token("tok", 1'000'000);
    EXPECT_EQ(zu::pass::take_pending_tray_token(1'000'000 + c.age_ms).has_value(), c.kept) << c.age_ms;
    // This take uses the time of the put, so age cannot explain an empty result. It shows that a
    // take clears the slot even when it found the token too old to return.
    EXPECT_FALSE(zu::pass::take_pending_tray_token(1'000'000)) << "the slot must be empty after a take";
  }
  // There is one slot, not a queue: a second put replaces the first token.
  zu::pass::put_pending_tray_token("old", 0);
  zu::pass::put_pending_tray_token("new", 0);
  EXPECT_EQ(zu::pass::take_pending_tray_token(1), "new");
}

}  // namespace
