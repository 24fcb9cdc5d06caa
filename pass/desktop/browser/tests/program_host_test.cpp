// The program itself as a browser starts it: zupass with an extension origin
// as its argument is the native-messaging host, alone or in front of a
// running channel.
#include "channel_fixture.hpp"
#include "native_frames.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::test {
namespace {

constexpr const char* kOrigin = "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/";

TEST(ProgramHost, AnswersWithoutARunningProgram) {
  zu::testing::TempDir xdg{"xdg"};
  zu::testing::ScopedEnv env("XDG_RUNTIME_DIR", xdg.path().string());
  auto r = zu::testing::run_process({zu::testing::built_path(ZUPASS_PROGRAM), kOrigin}, frame(R"({"type":"hello","rid":5})"));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  auto b = bodies(r.out);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], R"({"error":"app_not_running","rid":5,"type":"error"})");
}

TEST(ProgramHost, RelaysToTheRunningChannel) {
  ChannelFixture f;
  f.start();
  auto r = zu::testing::run_process({zu::testing::built_path(ZUPASS_PROGRAM), "zu-pass@veltrano.tech"},
                                    frame(R"({"type": "hello", "rid": 7})") + frame(R"({"rid":8,"type":"show"})"));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  auto b = bodies(r.out);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], R"({"app":"Zu Pass","known":null,"locked":true,"rid":7,"type":"hello","version":"0.2.12"})");
  EXPECT_EQ(b[1], R"({"rid":8,"type":"shown"})");
}

}  // namespace
}  // namespace zu::test
