// One check against a loopback feed: each way it ends, what it leaves in the
// updates folder, and two checks at once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "update_fixture.hpp"
#include "zu/sync/update/check.hpp"
#include "zu/sync/update/feed.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

using namespace update_test;
namespace fs = std::filesystem;

// The call is qualified because a bare read_all in here would find this function first and
// recurse.
std::string read_all(const fs::path& p) { return update_test::read_all(p); }

// Parent folders come first, since ofstream does not create them. The stream is a temporary, so
// the bytes are flushed and the file closed before write returns.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each test gets its own folder, server and environment setting. Members are destroyed in reverse
// order, so env_, which holds the server's URL, goes before server_, and dir_ goes last.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    set_engine_update_keys_for_testing({update::UpdateKey{"s1", std::string(kTestPublicKey)}});
    env_.set("ZUSYNC_UPDATE_FEED", server_.url("/feed/stable.json"));
  }
  // The key table is set through a free function and outlives the fixture object, so it has to be
  // put back by hand for tests that read it without this fixture.
  void TearDown() override { set_engine_update_keys_for_testing({update::UpdateKey{"s1", std::string(kEngineUpdateKeyS1)}}); }

  // The running version is 0.2.0, which makes a feed of 0.2.0 current and one of 0.3.0 newer. Each
  // call builds a new updater over the same data folder: state held in the object starts afresh
  // while files from earlier checks stay.
  std::shared_ptr<EngineUpdater> updater(std::optional<std::string> kind = "user") {
    return make_engine_updater(dir_.path() / "data", "0.2.0", std::move(kind));
  }
  // A feed offering version with the package at /pkg/<file>.
  void offer(std::string_view version, const std::string& package, const std::string& file = "latest",
             std::string key = "linux-x86_64", Reply served = {}) {
    // Signed entry and served body come from the same package, so they agree by construction. A
    // test that needs them to differ sets the package route itself.
    const auto payload = payload_text(version, {{key, package}});
    // The location is relative to the feed's folder: ./pkg/latest beside /feed/stable.json becomes
    // /feed/pkg/latest, the route set below.
    server_.set("/feed/stable.json", Reply{200, envelope_text(payload, {{key, "./pkg/" + file}})});
    served.body = package;
    server_.set("/feed/pkg/" + file, served);
  }
  fs::path updates() const { return dir_.path() / "data" / "updates"; }

  zu::testing::TempDir dir_{"zu-update-check"};
  HttpServer server_;
  zu::testing::ScopedEnv env_;
};

// Goes through the value form of the state, so the tests compare the same words that
// update_state_to_value gives for it.
std::string state_name(const EngineUpdateState& s) { return update_state_to_value(s)["state"].get<std::string>(); }

TEST_F(Check, NewerVersionIsDownloadedVerifiedAndPruned) {
  const std::string package(100'000, 'p');
  // At 4096 bytes a piece, the 100,000 bytes arrive in 25 pieces, so the file has to be put
  // together from many writes.
  offer("0.3.0", package, "latest", "linux-x86_64", Reply{200, {}, 4096});
  // The first three files must go: an older package, one whose prefix differs only in case, and a
  // leftover .part under an unrelated name. The rest must stay: the saved previous engine, a
  // foreign file, and a folder although its name has the package prefix.
  write(updates() / "zu-sync-0.1.0-linux-x86_64", "old");
  write(updates() / "ZUSYNC-old", "old");
  write(updates() / "other.part", "part");
  write(updates() / "zu-sync.prev", "prev");
  write(updates() / "notes.txt", "keep");
  fs::create_directories(updates() / "zu-sync-folder");
  auto u = updater();
  const auto state = update_task(*u);
  ASSERT_EQ(state_name(state), "ready") << update_state_log_text(state);
  const auto& ready = std::get<EngineUpdateState::Ready>(state.v);
  EXPECT_EQ(ready.version, "0.3.0");
  EXPECT_EQ(ready.path, (updates() / "zu-sync-0.3.0-linux-x86_64").string());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 100,000 bytes twice.
  EXPECT_TRUE(read_all(ready.path) == package);
  EXPECT_EQ(u->ready_size, package.size());
  EXPECT_EQ(server_.last_user_agent(), "ZuSync");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(updates())) left.insert(e.path().filename().string());
  // Comparing the whole set also catches a stray .part of the new package, not just the files
  // planted above.
  EXPECT_EQ(left, (std::set<std::string>{"zu-sync-0.3.0-linux-x86_64", "zu-sync.prev", "notes.txt", "zu-sync-folder"}));
  EXPECT_GT(engine_update_status(*u)["last_check"].get<std::int64_t>(), 0);

  // Complete on disk: no second request, even with the digest in upper case.
  auto again = updater();
  const auto payload = payload_text("0.3.0", {{"linux-x86_64", package}});
  auto upper = json::parse(payload).value();
  auto sha = upper["downloads"]["linux-x86_64"]["sha256"].get<std::string>();
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["downloads"]["linux-x86_64"]["sha256"] = sha;
  // Changing the digest's case changes the payload text and so breaks its old signature; a fresh
  // envelope is built so that the digest's case is the one thing under test.
  server_.set("/feed/stable.json", Reply{200, envelope_text(json::write(upper), {{"linux-x86_64", "./pkg/latest"}})});
  EXPECT_EQ(state_name(update_task(*again)), "ready");
  // The count spans both checks: the one request is the first updater's, and the second accepted
  // the file already there.
  EXPECT_EQ(server_.hits("/feed/pkg/latest"), 1);
}

TEST_F(Check, EndsInEachStateAsTheFeedSays) {
  offer("0.2.0", "x");
  EXPECT_EQ(state_name(update_task(*updater())), "up_to_date");
  EXPECT_EQ(server_.hits("/feed/pkg/latest"), 0);
  offer("0.3.0", "x");
  // Without a kind there is no download key, so the newer version can be reported but not fetched.
  // The flatpak kind below ends the same way, as download_key_for_kind has no key for it either.
  const auto none = update_task(*updater(std::nullopt));
  ASSERT_EQ(state_name(none), "available");
  EXPECT_EQ(std::get<EngineUpdateState::Available>(none.v).version, "0.3.0");
  EXPECT_EQ(state_name(update_task(*updater("flatpak"))), "available");
  // The package's entry is for another kind: nothing to download here.
  EXPECT_EQ(state_name(update_task(*updater("deb"))), "available");
  // Covers all four checks above, the up-to-date one included.
  EXPECT_EQ(server_.hits("/feed/pkg/latest"), 0);

  server_.set("/feed/stable.json", Reply{404, "no"});
  const auto missing = update_task(*updater());
  ASSERT_EQ(state_name(missing), "failed");
  EXPECT_EQ(std::get<EngineUpdateState::Failed>(missing.v).error, "HTTP 404 Not Found");
  server_.set("/feed/stable.json", Reply{599, "no"});
  // 599 has no standard reason phrase, so the message carries a placeholder after the number. If
  // the state were not Failed, std::get would throw and the test would fail there.
  EXPECT_EQ(std::get<EngineUpdateState::Failed>(update_task(*updater()).v).error, "HTTP 599 <unknown status code>");
}

TEST_F(Check, FeedFailuresAreStoredAsFailed) {
  const auto payload = payload_text("0.3.0", {{"linux-x86_64", "x"}});
  auto tampered = json::parse(envelope_text(payload, {})).value();
  // The envelope keeps the signature made for 0.3.0 while its payload now says 0.3.1.
  tampered["payload"] = base64_encode(payload_text("0.3.1", {{"linux-x86_64", "x"}}));
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {json::write(tampered), "FIRMA NO VÁLIDA"},
      {std::string(kUpdateFeedMaxBytes + 1, ' '), "canal demasiado grande"},
  };
  for (const auto& c : cases) {
    server_.set("/feed/stable.json", Reply{200, c.body});
    // A new updater for each case, so the stored state checked at the end of the loop cannot be
    // left over from the case before.
    auto u = updater();
    const auto state = update_task(*u);
    ASSERT_EQ(state_name(state), "failed");
    EXPECT_EQ(std::get<EngineUpdateState::Failed>(state.v).error, c.error);
    EXPECT_EQ(state_name(get_engine_update_state(*u)), "failed");
  }
}

TEST_F(Check, PackageOfTheWrongSizeLeavesNoPartFile) {
  const std::string package(10'000, 'q');
  // One updater serves all three attempts: a failed check must not keep the next one from trying
  // again.
  auto u = updater();
  // One byte too many: refused as it arrives.
  const auto payload = payload_text("0.3.0", {{"linux-x86_64", package}});
  server_.set("/feed/stable.json", Reply{200, envelope_text(payload, {{"linux-x86_64", "./pkg/latest"}})});
  // In pieces of 1000, ten pieces reach exactly the signed 10,000 bytes and the eleventh brings
  // the one too many.
  server_.set("/feed/pkg/latest", Reply{200, package + "q", 1000});
  auto state = update_task(*u);
  ASSERT_EQ(state_name(state), "failed");
  EXPECT_EQ(std::get<EngineUpdateState::Failed>(state.v).error, "el paquete es más grande de lo firmado");
  EXPECT_FALSE(fs::exists(updates() / "zu-sync-0.3.0-linux-x86_64.part"));
  EXPECT_FALSE(fs::exists(updates() / "zu-sync-0.3.0-linux-x86_64"));
  // One byte short, or other bytes of the right size: refused at the end.
  for (const std::string& served : {package.substr(1), std::string(package.size(), 'r')}) {
    // The first body is 9,999 bytes and fails on size; the second has the right 10,000 and can
    // only fail on its digest. Both give the same message.
    server_.set("/feed/pkg/latest", Reply{200, served});
    state = update_task(*u);
    ASSERT_EQ(state_name(state), "failed");
    EXPECT_EQ(std::get<EngineUpdateState::Failed>(state.v).error, "el paquete no coincide con lo firmado");
    EXPECT_FALSE(fs::exists(updates() / "zu-sync-0.3.0-linux-x86_64.part"));
    EXPECT_FALSE(fs::exists(updates() / "zu-sync-0.3.0-linux-x86_64"));
  }
}

TEST_F(Check, EmptyPackageGoesStraightToReady) {
  // The query belongs to the route on the server but not to the name on disk, which ends before
  // the question mark.
  offer("0.3.0", "", "zu-sync-0.3.0-linux-x86_64?sig=1");
  server_.set("/feed/pkg/zu-sync-0.3.0-linux-x86_64?sig=1", Reply{200, ""});
  auto u = updater();
  const auto state = update_task(*u);
  ASSERT_EQ(state_name(state), "ready") << update_state_log_text(state);
  // file_size throws if the file is missing, so this also shows that a file is created when no
  // byte of body ever arrives.
  EXPECT_EQ(fs::file_size(updates() / "zu-sync-0.3.0-linux-x86_64"), 0u);
}

TEST_F(Check, UnsafeLocationsAndNamesAreRefused) {
  // A location with user information is dropped: nothing to download.
  const auto payload = payload_text("0.3.0", {{"deb", "x"}});
  const auto userinfo = "http://user@127.0.0.1:" + server_.url("").substr(17) + "/feed/pkg/a.deb";
  server_.set("/feed/stable.json", Reply{200, envelope_text(payload, {{"deb", userinfo}})});
  EXPECT_EQ(state_name(update_task(*updater("deb"))), "available");
  // A location whose last segment is ".." never names a package.
  server_.set("/feed/stable.json", Reply{200, envelope_text(payload, {{"deb", server_.url("/feed/pkg/..")}})});
  const auto dots = update_task(*updater("deb"));
  // Unlike the dropped location above, this one gets through the feed reader, and the check fails
  // later, on the package name.
  ASSERT_EQ(state_name(dots), "failed");
  EXPECT_EQ(std::get<EngineUpdateState::Failed>(dots.v).error, "nombre de paquete no válido");
}

TEST_F(Check, InstallingIsLeftAlone) {
  offer("0.3.0", "x");
  auto u = updater();
  set_engine_update_state(*u, EngineUpdateState{EngineUpdateState::Installing{"0.3.0"}});
  EXPECT_EQ(state_name(update_task(*u)), "installing");
  // The check returns before it asks for the feed, so last_check below also keeps its initial 0.
  EXPECT_EQ(server_.hits("/feed/stable.json"), 0);
  EXPECT_EQ(engine_update_status(*u)["last_check"], 0);
}

TEST_F(Check, TwoChecksAtOnceLeaveOneIntactPackage) {
  const std::string package(200'000, 'z');
  // Slow enough that the second check starts while the first downloads.
  offer("0.3.0", package, "latest", "linux-x86_64", Reply{200, {}, 8192, std::chrono::milliseconds(2)});
  auto u = updater();
  // launch::async forces real threads; the default policy may put a call off until get(), which
  // would run the checks one after the other.
  auto first = std::async(std::launch::async, [&] { return update_task(*u); });
  auto second = std::async(std::launch::async, [&] { return update_task(*u); });
  EXPECT_EQ(state_name(first.get()), "ready");
  EXPECT_EQ(state_name(second.get()), "ready");
  // Both checks report ready whether or not they share the work; the request count is what shows
  // the package was fetched once.
  EXPECT_EQ(server_.hits("/feed/pkg/latest"), 1);
  EXPECT_TRUE(read_all(updates() / "zu-sync-0.3.0-linux-x86_64") == package);
  EXPECT_FALSE(fs::exists(updates() / "zu-sync-0.3.0-linux-x86_64.part"));
}

TEST_F(Check, StoppingServiceEndsADownloadUnderWay) {
  const std::string package(2'000'000, 'c');
  // About 20 s to send: far longer than the wait for the stop below.
  offer("0.3.0", package, "latest", "linux-x86_64", Reply{200, {}, 1000, std::chrono::milliseconds(10)});
  auto u = updater();
  // Atomic because this thread sets it while the download's thread reads it through the callback.
  std::atomic<bool> stop{false};
  auto run = std::async(std::launch::async, [&] { return update_task(*u, [&] { return stop.load(); }); });
  const auto until = std::chrono::steady_clock::now() + zu::testing::kDeadline;
  // Stopping before the download has begun would test a different path. The deadline keeps the
  // loop from spinning forever if the check ends early or never gets this far.
  while (state_name(get_engine_update_state(*u)) != "downloading" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  const auto state = run.get();
  ASSERT_EQ(state_name(state), "failed");
  EXPECT_EQ(std::get<EngineUpdateState::Failed>(state.v).error, "http: cancelado");
  EXPECT_FALSE(fs::exists(updates() / "zu-sync-0.3.0-linux-x86_64"));
}

TEST(Prune, KeepsFoldersUnrelatedFilesAndFollowsLinks) {
  zu::testing::TempDir dir("zu-update-prune");
  const auto d = dir.path();
  write(d / "elsewhere" / "target", "t");
  write(d / "u" / "keep-me", "k");
  write(d / "u" / "ZuSync-1", "1");
  // The link leads to a regular file, so it is pruned by its own name, but only the link goes: its
  // target must survive.
  fs::create_symlink(d / "elsewhere" / "target", d / "u" / "zusync-link");
  // Its name matches too, but following it finds no regular file, so it stays.
  fs::create_symlink(d / "nowhere", d / "u" / "zu-sync-dangling");
  prune_update_downloads(d / "u", "keep-me");
  EXPECT_TRUE(fs::exists(d / "u" / "keep-me"));
  EXPECT_FALSE(fs::exists(d / "u" / "ZuSync-1"));
  // symlink_status looks at the link itself. Plain exists follows it, and would call the dangling
  // link below missing although it is there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "u" / "zusync-link")));
  EXPECT_TRUE(fs::exists(d / "elsewhere" / "target"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(d / "u" / "zu-sync-dangling")));
  // A folder that does not exist is not an error: the call must simply return.
  prune_update_downloads(d / "missing", "x");
}

}  // namespace
}  // namespace zu::sync
