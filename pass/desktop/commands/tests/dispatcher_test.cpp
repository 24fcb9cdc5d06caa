/*
 * Tests the path of a front-end call: its name is looked up in the command table, its arguments
 * are checked, and its body runs inline or on the runtime's threads and answers through a Reply.
 * The dispatcher tests go through a harness that returns the answer, while the runtime tests build
 * their own replies to see when, and on which thread, one arrives. Common to them is that a known
 * command gets an answer, even when its body throws or never runs.
 */
#include "zu/pass/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "harness.hpp"
#include "zu/pass/commands/dialogs.hpp"
#include "zu/pass/commands/runtime.hpp"
#include "zu/testing/wait.hpp"

namespace zu::pass {
namespace {

using test::CommandHarness;

// Adding, removing or renaming a command, or changing how it runs, has to be matched here: the
// three kinds add up to the whole table, 10 + 39 + 23 = 72. The set catches duplicate names, which
// the table's size alone would not.
TEST(Dispatcher, TableHasTheSeventyTwoNamesWithinFourToTwentyOneBytes) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 72u);
  std::set<std::string_view> names;
  std::size_t inline_n = 0, sync_n = 0, async_n = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    EXPECT_GE(c.name.size(), 4u);
    EXPECT_LE(c.name.size(), 21u);
    // No name has five or seven bytes at present, so a new one of either length fails here even
    // though it lies within the range.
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

// Called without arguments, so many commands may reject; an error is as good as a result here, as
// long as some answer comes.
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
  // Near misses around the length limits: "loc" is too short, the 22-byte names are one too long,
  // and "generate_passphrase_x" has 21 bytes, so only comparing its text can refuse it. Matching
  // is exact in case and in trailing characters.
  const std::string names[] = {"", "Lock", "lock ", "loc", std::string(22, 'a'), "generate_passphrase_x",
                               "sync_overwrite_folderx", "LIST", "unlock\n"};
  for (const auto& n : names) {
    EXPECT_FALSE(find_command(n)) << n;
    EXPECT_FALSE(h.call(n).handled) << n;
  }
  EXPECT_EQ(command_not_found_text("Lock"), "Command Lock not found");
}

// The whole texts are compared, so argument order shows: with `old` null, change_password
// complains about the missing `new`, which means null passed for `old`. An array as payload reads
// like an object without the key.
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
  // Calls rejected for their arguments must not have announced any change.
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
  // The opener is global and the lambda refers to the local `opened`, so it is removed before the
  // checks, where nothing can return early and leave it set.
  set_url_opener({});
  EXPECT_TRUE(a.resolved) << a.text;
  EXPECT_NE(a.text, kUnavailableText);
  EXPECT_EQ(opened.size(), 1u);
}

// First a body that throws, then a task given to a stopped runtime; both must be rejected with the
// same text.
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
    // The wait is on `got` being filled, so an answer that came before the wait began is not
    // missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !got.empty(); }));
    EXPECT_EQ(got, kBlockingTaskText);
  }
  got.clear();
  CommandRuntime rt(1);
  rt.stop();
  Reply r([&](std::string) { record("resolved"); }, record);
  rt.spawn(r, [r] { r.resolve(nullptr); });
  // Read without waiting or locking: once the runtime is stopped, spawn itself has to reject the
  // reply before it returns.
  EXPECT_EQ(got, kBlockingTaskText);
}

// Linux lists one entry per thread of the process in this folder, so threads the runtime's own
// counter missed would show up.
std::size_t task_count() { return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {})); }

// No thread before the first task (the program sets rendering variables after
// making the runtime); then one per task that finds none idle, so twelve
// bodies that wait at once all run, and idle threads end.
TEST(Runtime, ThreadsOnDemandAndNoneBeforeTheFirstTask) {
  const std::size_t before = task_count();
  // The cap of 512 is far above the twelve tasks, so it does not limit them, and the 50 ms idle
  // time lets the test see the threads end.
  CommandRuntime rt(512, std::chrono::milliseconds(50));
  EXPECT_EQ(rt.threads(), 0u);
  EXPECT_EQ(task_count(), before);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, answered = 0;
  bool release = false;
  for (int i = 0; i < 12; ++i) {
    Reply r([&](std::string) {
      std::lock_guard lock(mu);
      ++answered;
      cv.notify_all();
    }, [](std::string_view) {});
    rt.spawn(r, [&, r] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      // The reply's callback locks the same mutex on this thread, so resolving with it still held
      // would deadlock.
      lock.unlock();
      r.resolve(nullptr);
    });
  }
  {
    std::unique_lock lock(mu);
    // No body finishes before `release` is set, so a pool that queued tasks behind busy threads
    // would never reach twelve and this wait would run out.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == 12; })) << running;
    EXPECT_EQ(rt.threads(), 12u);
    release = true;
    cv.notify_all();
    // Also keeps the locals alive: the bodies use the mutex, the condition and the counters by
    // reference.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered == 12; }));
  }
  EXPECT_TRUE(zu::testing::eventually([&] { return rt.threads() == 0; }, zu::testing::kEventDeadline,
                                      std::chrono::milliseconds(10)));
}

// The slow bodies (a master-password check derives a key, the health report
// rates every password, app_info asks the keyring): they answer from the pool,
// never from the thread that dispatches (the window's).
TEST(Runtime, SlowBodiesLeaveTheDispatchingThread) {
  test::CommandHarness h;
  h.open_vault("pw");
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {{"new_recovery_key", R"({"password":"pw"})"},
               {"new_recovery_key", R"({"password":"wrong"})"},
               {"export_csv", R"({"path":"/nowhere.csv","password":"pw"})"},
               {"health", "{}"},
               {"app_info", "{}"}};
  for (const auto& c : cases) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::thread::id> answered_on;
    // Either outcome counts, because the table includes calls meant to be rejected, such as the
    // wrong password; only the answering thread matters.
    auto note = [&] {
      std::lock_guard lock(mu);
      answered_on = std::this_thread::get_id();
      cv.notify_all();
    };
    Reply r([&](std::string) { note(); }, [&](std::string_view) { note(); });
    // Goes to the dispatcher directly so that the reply's callbacks can record the thread they run
    // on.
    ASSERT_TRUE(invoke_dispatcher(
        CommandCall{c.name, Payload(json::parse(c.args).value()), r, CommandContext{h.state, h.runtime, std::nullopt, {}}}));
    std::unique_lock lock(mu);
    // Must finish before the next round, since the callbacks refer to variables local to this one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered_on.has_value(); })) << c.name;
    EXPECT_NE(*answered_on, std::this_thread::get_id()) << c.name << " " << c.args;
  }
}

// The first answer wins and later ones are dropped without an error, whichever kind they are.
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
