#include "zu/pass/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"
#include "zu/pass/commands/dialogs.hpp"
#include "zu/pass/commands/runtime.hpp"

namespace zu::pass {
namespace {

using test::CommandHarness;

TEST(Dispatcher, TableHasTheSeventyTwoNamesWithinFourToTwentyOneBytes) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 72u);
  std::set<std::string_view> names;
  std::size_t inline_n = 0, sync_n = 0, async_n = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    EXPECT_GE(c.name.size(), 4u);
    EXPECT_LE(c.name.size(), 21u);
    EXPECT_NE(c.name.size(), 5u) << c.name;
    EXPECT_NE(c.name.size(), 7u) << c.name;
    auto found = find_command(c.name);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->name, c.name);
    (c.run == CommandRun::Inline ? inline_n : c.run == CommandRun::Sync ? sync_n : async_n)++;
  }
  EXPECT_EQ(names.size(), 72u);
  EXPECT_EQ(inline_n, 10u);
  EXPECT_EQ(sync_n, 39u);
  EXPECT_EQ(async_n, 23u);
}

TEST(Dispatcher, EveryNameAnswers) {
  CommandHarness h;
  for (const auto& c : command_table()) {
    auto a = h.call(std::string(c.name));
    EXPECT_TRUE(a.handled) << c.name;
    EXPECT_NE(a.text, "<no answer>") << c.name;
  }
}

TEST(Dispatcher, NamesThatAreNotCommands) {
  CommandHarness h;
  const std::string names[] = {"", "Lock", "lock ", "loc", std::string(22, 'a'), "generate_passphrase_x",
                               "sync_overwrite_folderx", "LIST", "unlock\n"};
  for (const auto& n : names) {
    EXPECT_FALSE(find_command(n)) << n;
    EXPECT_FALSE(h.call(n).handled) << n;
  }
  EXPECT_EQ(command_not_found_text("Lock"), "Command Lock not found");
}

TEST(Dispatcher, ArgumentErrorTexts) {
  CommandHarness h;
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"delete_item", "{}", "invalid args `id` for command `delete_item`: command delete_item missing required key id"},
      {"delete_item", "[]", "invalid args `id` for command `delete_item`: command delete_item missing required key id"},
      {"delete_item", R"({"id":5})",
       "invalid args `id` for command `delete_item`: invalid type: an integer, expected a string"},
      {"copy_text", "{}", "invalid args `text` for command `copy_text`: command copy_text missing required key text"},
      {"unlock", R"({"password":"x","remember":"yes"})",
       "invalid args `remember` for command `unlock`: invalid type: a string, expected a boolean"},
      {"move_to_folder", R"({"ids":["a",1]})",
       "invalid args `ids` for command `move_to_folder`: invalid type: an integer, expected a string"},
      {"change_password", R"({"old":null})",
       "invalid args `new` for command `change_password`: command change_password missing required key new"},
  };
  for (const auto& c : cases) {
    auto a = h.call_json(c.name, c.args);
    EXPECT_TRUE(a.handled);
    EXPECT_FALSE(a.resolved) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name << " " << c.args;
  }
  EXPECT_TRUE(h.events().empty());
}

TEST(Dispatcher, BytesPayloadFailsEveryArgument) {
  CommandHarness h;
  auto a = h.call("unlock", Payload(std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(a.text,
            "invalid args `password` for command `unlock`: command unlock expected a value for key password but the "
            "IPC call used a bytes payload");
}

// The last commands that this build did not carry are answered now, never
// with kUnavailableText (the opener is a recording one: no browser starts).
TEST(Dispatcher, TheLastCommandsBuiltAnswerInsteadOfRefusing) {
  CommandHarness h;
  std::vector<std::string> opened;
  set_url_opener([&](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  });
  auto a = h.call_json("update_page", "{}");
  set_url_opener({});
  EXPECT_TRUE(a.resolved) << a.text;
  EXPECT_NE(a.text, kUnavailableText);
  EXPECT_EQ(opened.size(), 1u);
}

TEST(Runtime, AbnormalEndOrDroppedTaskStillAnswers) {
  std::string got;
  std::mutex mu;
  std::condition_variable cv;
  auto record = [&](std::string_view t) {
    std::lock_guard lock(mu);
    got = t;
    cv.notify_all();
  };
  {
    CommandRuntime rt(1);
    Reply r([&](std::string) { record("resolved"); }, record);
    rt.spawn(r, [] { throw std::runtime_error("boom"); });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !got.empty(); }));
    EXPECT_EQ(got, kBlockingTaskText);
  }
  got.clear();
  CommandRuntime rt(1);
  rt.pool().stop();
  Reply r([&](std::string) { record("resolved"); }, record);
  rt.spawn(r, [r] { r.resolve(nullptr); });
  EXPECT_EQ(got, kBlockingTaskText);
}

TEST(Reply, AnswersOnce) {
  int resolved = 0, rejected = 0;
  Reply r([&](std::string) { ++resolved; }, [&](std::string_view) { ++rejected; });
  r.resolve(nullptr);
  r.reject("x");
  r.resolve(nullptr);
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(rejected, 0);
  EXPECT_TRUE(r.answered());
}

}  // namespace
}  // namespace zu::pass
