// The pairing actions of the local API over a node's own session: pair.start
// (with the app and hint the handler appends), pair.status, pair.cancel,
// pair.wait, and pair.join's error words, all through api_dispatch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../../node/tests/node_fixture.hpp"
#include "zu/sync/api/helpers.hpp"
#include "zu/sync/api/server.hpp"
#include "zu/sync/node/pairing.hpp"
#include "zu/testing/executor.hpp"

namespace zu::sync {
namespace {

using testing::TestNode;

struct Api {
  TestNode node{"Sobremesa", [](EngineConfig& c) { c.mdns = false; }};
  std::shared_ptr<ApiContext> ctx = std::make_shared<ApiContext>();
  Api() {
    ctx->node = node.node;
    ctx->pool = &::zu::testing::test_pool();
    plug_node_pairing(*ctx->pairing, ctx->node, *ctx->pool, {});
  }
  // The reply object, or "error=<key>".
  std::string call(const std::string& action, const std::string& request = "{}") {
    boost::asio::io_context io;
    const json::Value req = *json::parse(request);  // the coroutine keeps a reference
    auto fut = boost::asio::co_spawn(io, api_dispatch(action, ctx, req), boost::asio::use_future);
    io.run();
    auto r = fut.get();
    return r ? json::write(*r) : "error=" + api_error_key(r.error().text());
  }
  json::Value value(const std::string& action, const std::string& request = "{}") {
    return *json::parse(call(action, request));
  }
};

TEST(PairActions, StartStatusCancel) {
  Api api;
  EXPECT_EQ(api.call("pair.status"), R"({"open":false,"state":"none"})");
  const auto started = api.value("pair.start", R"({"app":"pass","hint":"a b"})");
  const std::string code = started["code"].get<std::string>();
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(started["name"], "Sobremesa");
  EXPECT_GE(started["expires_secs"].get<std::uint64_t>(), 599u);
  const std::string link = started["link"].get<std::string>();
  EXPECT_TRUE(link.starts_with(std::string(kPairLinkBase) + "?h=")) << link;
  EXPECT_TRUE(link.ends_with("&n=Sobremesa&a=pass&v=a%20b")) << link;
  EXPECT_FALSE(started.contains("qr_svg"));

  const auto status = api.value("pair.status");
  EXPECT_EQ(status["state"], "waiting");
  EXPECT_EQ(status["open"], true);
  EXPECT_EQ(status["attempts"], 0);
  EXPECT_TRUE(api.node->pairing.snapshot().has_value());
  // The folder status reports the open pairing.
  EXPECT_EQ(api.value("status")["pairing"], true);

  // Without fresh: the same code; by default: a new one.
  EXPECT_EQ(api.value("pair.start", R"({"fresh":false})")["code"], code);
  const auto renewed = api.value("pair.start");
  EXPECT_NE(renewed["link"], started["link"]);

  EXPECT_EQ(api.call("pair.cancel"), "{}");
  EXPECT_EQ(api.call("pair.status"), R"({"open":false,"state":"none"})");
  EXPECT_EQ(api.call("pair.wait", R"({"secs":0})"), "error=cancelled");
  EXPECT_EQ(api.value("status")["pairing"], false);
}

TEST(PairActions, AnUnknownAppLeavesTheSessionOpen) {
  Api api;
  EXPECT_EQ(api.call("pair.start", R"({"app":"nope"})"), "error=unknown_app");
  EXPECT_EQ(api.value("pair.status")["state"], "waiting");
}

TEST(PairActions, WaitSeesThePairedSession) {
  Api api;
  ASSERT_TRUE(api.value("pair.start").contains("code"));
  auto s = *api.node->pairing.snapshot();
  s.state = PairingSession::State::Paired;
  s.name = "Tableta";
  api.node->pairing.set(s);
  EXPECT_EQ(api.call("pair.wait"), R"({"name":"Tableta"})");
}

// While the fifth exchange runs its outcome is still open: pair.wait keeps
// waiting; once it ended with a wrong code the session is spent.
TEST(PairActions, WaitOutlastsTheFifthExchange) {
  Api api;
  ASSERT_TRUE(api.value("pair.start").contains("code"));
  auto& slot = api.node->pairing;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) slot.end_exchange();
    ASSERT_TRUE(slot.begin_exchange(std::chrono::steady_clock::now())) << i;
  }
  EXPECT_EQ(api.call("pair.wait", R"({"secs":0})"), "error=timeout");
  EXPECT_EQ(api.value("pair.status")["state"], "waiting");
  EXPECT_EQ(api.value("status")["pairing"], true);
  slot.end_exchange();
  EXPECT_EQ(api.call("pair.wait", R"({"secs":0})"), "error=too_many_attempts");
  EXPECT_EQ(api.value("pair.status")["state"], "too_many_attempts");
}

TEST(PairActions, JoinErrors) {
  Api api;
  EXPECT_EQ(api.call("pair.join", R"({"input":"123"})"), "error=bad_code_format");
  EXPECT_EQ(api.call("pair.join", R"({"input":"https://x/#1?p=1"})"), "error=bad_link");
  // No endpoint yet: the service is not running its network side.
  EXPECT_EQ(api.call("pair.join", R"({"input":"12345678","host":"127.0.0.1:9"})"), "error=not_running");
  // mDNS off and no address: nobody to ask.
  EXPECT_EQ(api.call("pair.join", R"({"input":"12345678"})"), "error=no_host");
}

}  // namespace
}  // namespace zu::sync
