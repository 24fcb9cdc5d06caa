/*
 * Checks the engine's update and pairing helpers by calling them directly, without starting the
 * service. The update tests compare states, feed addresses and on/off rules with exact expected
 * values, setting environment variables and a config file for the time of one test. The pairing
 * test puts sessions on the board of one shared ApiContext and lets pair.wait read them on an
 * io_context driven by the test's own thread, so it decides what runs when. The last test settles
 * which events reach a subscriber with a given app filter.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zu/sync/api/helpers.hpp"
#include "zu/sync/api/server.hpp"
#include "zu/sync/api/update.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;

TEST(EngineUpdate, LogAndJsonForms) {
  EngineUpdateState s;
  s.v = EngineUpdateState::Downloading{"0.2.0", 10, 20};
  EXPECT_EQ(update_state_log_text(s), R"(Downloading { version: "0.2.0", done: 10, total: 20 })");
  EXPECT_EQ(json::write(update_state_to_value(s)), R"({"done":10,"state":"downloading","total":20,"version":"0.2.0"})");
  s.v = EngineUpdateState::Idle{};
  EXPECT_EQ(update_state_log_text(s), "Idle");
  // Quotes inside the error are escaped, so the text stays one quoted string.
  s.v = EngineUpdateState::Failed{"a \"b\""};
  EXPECT_EQ(update_state_log_text(s), R"(Failed { error: "a \"b\"" })");
  EXPECT_EQ(install_kind_log_text(std::nullopt), "None");
  EXPECT_EQ(install_kind_log_text("user"), R"(Some("user"))");
}

TEST(EngineUpdate, UrlAcceptable) {
  // Plain http passes just for this machine's own names. The host must match whole, so
  // localhost.evil.example fails, and it is read after the @, so localhost:x counts as
  // credentials. The scheme is compared with case: HTTPS is refused.
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/feed.json", true},     {"http://127.0.0.1:8080/f", true},
      {"http://localhost/f", true},                {"http://localhost.evil.example/f", false},
      {"http://example.com/f", false},             {"http://localhost:x@evil.example/", false},
      {"ftp://localhost/f", false},                {"HTTPS://example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_acceptable(c.url), c.ok) << c.url;
}

TEST(EngineUpdate, EnabledRulesAndStatus) {
  zu::testing::TempDir dir;
  zu::testing::ScopedEnv clean;
  // Cleared first so that variables of the calling shell cannot decide the result; the inner
  // scopes then set one rule at a time.
  clean.unset("ZUSYNC_HOME").unset("ZUSYNC_UPDATE_FEED").unset("ZUSYNC_NO_UPDATE");
  EXPECT_TRUE(updates_enabled(dir.path()));
  {
    // Presence counts, not content: an empty value already turns updates off.
    zu::testing::ScopedEnv off("ZUSYNC_NO_UPDATE", "");
    EXPECT_FALSE(updates_enabled(dir.path()));
  }
  {
    zu::testing::ScopedEnv home("ZUSYNC_HOME", dir.path().string());
    EXPECT_FALSE(updates_enabled(dir.path()));
    zu::testing::ScopedEnv feed("ZUSYNC_UPDATE_FEED", "http://127.0.0.1:1/f");
    EXPECT_TRUE(updates_enabled(dir.path()));
    EXPECT_EQ(choose_update_feed(), "http://127.0.0.1:1/f");
  }
  {
    // An address the URL rule refuses is passed over for the built-in feed.
    zu::testing::ScopedEnv feed("ZUSYNC_UPDATE_FEED", "http://example.com/f");
    EXPECT_EQ(choose_update_feed(), kBuiltinUpdateFeed);
  }
  // With the environment clear again, the file alone turns updates off.
  dir.write("config.json", R"({"auto_update":false})");
  EXPECT_FALSE(updates_enabled(dir.path()));
  auto u = make_engine_updater(dir.path(), "0.2.0", std::string("deb"));
  EXPECT_EQ(json::write(engine_update_status(*u)),
            R"({"auto":false,"current":"0.2.0","kind":"deb","last_check":0,"needs_admin":true,"state":"off"})");
}

// pair.wait against the pairing board, as the pairing exchange will fill it.
TEST(PairWait, Outcomes) {
  auto ctx = std::make_shared<ApiContext>();
  const auto now = std::chrono::steady_clock::now();
  using S = PairingSession::State;
  // The expired row also has 5 attempts, the value that otherwise gives too_many_attempts, so it
  // shows that expiry is looked at first.
  const struct {
    std::optional<PairingSession> session;
    const char* request;
    const char* answer;  // error key, or "name=<name>"
  } cases[] = {
      {std::nullopt, R"({"secs":5})", "cancelled"},
      {PairingSession{S::Failed, "1", now + 60s, 0, "", "bad_code: wrong"}, "{}", "bad_code"},
      {PairingSession{S::Paired, "1", now + 60s, 0, "Laptop", ""}, "{}", "name=Laptop"},
      {PairingSession{S::Waiting, "1", now - 1s, 5, "", ""}, "{}", "expired"},
      {PairingSession{S::Waiting, "1", now + 60s, 5, "", ""}, "{}", "too_many_attempts"},
      {PairingSession{S::Waiting, "1", now + 60s, 0, "", ""}, R"({"secs":0})", "timeout"},
      {PairingSession{S::Waiting, "1", now + 60s, 0, "", ""}, R"({"secs":1})", "timeout"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    ctx->pairing->set(c.session);
    auto req = *json::parse(c.request);
    auto fut = boost::asio::co_spawn(io, api_dispatch("pair.wait", ctx, req), boost::asio::use_future);
    // run() leaves the context stopped once its work is done; without the restart the next run()
    // would return at once and fut.get() would block for good.
    io.restart();
    io.run();
    auto r = fut.get();
    const std::string got = r ? "name=" + (*r)["name"].get<std::string>() : api_error_key(r.error().text());
    EXPECT_EQ(got, c.answer) << c.request;
  }
  // A pairing that ends while the client waits is seen.
  ctx->pairing->set(PairingSession{S::Waiting, "1", now + 60s, 0, "", ""});
  auto req = *json::parse(R"({"secs":60})");
  auto fut = boost::asio::co_spawn(io, api_dispatch("pair.wait", ctx, req), boost::asio::use_future);
  // Spawned after the waiter, this runs once the waiter has looked and gone
  // to sleep on its timer: the change lands while it waits.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ctx->pairing->set(PairingSession{S::Paired, "1", now + 60s, 0, "Phone", ""});
        co_return;
      },
      boost::asio::detached);
  io.restart();
  io.run();
  auto r = fut.get();
  // Checked before the dereference below, since r may hold an error.
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["name"], "Phone");
  // Without a session the status is the bare none record.
  ctx->pairing->set(std::nullopt);
  EXPECT_EQ(json::write(ctx->pairing->status_value()), R"({"open":false,"state":"none"})");
}

TEST(Subscribe, Filter) {
  const struct {
    const char* request;
    std::vector<std::string> filter;
  } cases[] = {
      {R"({"apps":["pass",3]})", {"pass"}},
      {R"({"apps":"pass"})", {}},
      {R"({"apps":[]})", {}},
      {R"({})", {}},
      {R"([1])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(subscribe_filter(*json::parse(c.request)), c.filter) << c.request;
  const std::vector<std::string> pass = {"pass"};
  EXPECT_TRUE(subscribe_passes(Event{Event::Changed{"pass", {"a"}}}, pass));
  EXPECT_FALSE(subscribe_passes(Event{Event::Changed{"test", {"a"}}}, pass));
  EXPECT_FALSE(subscribe_passes(Event{Event::Held{"test", 2, "local"}}, pass));
  // An empty filter lets named apps through. Devices names no app and passes the pass filter too,
  // while Index is held back even with an empty one.
  EXPECT_TRUE(subscribe_passes(Event{Event::Held{"test", 2, "local"}}, {}));
  EXPECT_TRUE(subscribe_passes(Event{Event::Devices{}}, pass));
  EXPECT_FALSE(subscribe_passes(Event{Event::Index{}}, {}));
}

}  // namespace
}  // namespace zu::sync
