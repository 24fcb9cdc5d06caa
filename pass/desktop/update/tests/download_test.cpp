// The desktop package download from a loopback server: progress, Ready, the
// checks against the signed size and digest, a verified copy re-used, one
// download at a time, and the pruning of old packages.
#include <gtest/gtest.h>

#include <thread>

#include "desktop_feed.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/update/download.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using namespace update_test;
using zu::testing::ScopedEnv;

// Runs an Updater's package download against a loopback server, inside a temporary folder. The
// constructor points the updater's feed and data folder at these and records the state as JSON
// text on each listener call. offer() then publishes a signed feed with its package and performs
// the check, because a download has nothing to fetch until a check has stored an offer. Tests call
// download_update_package and judge it by the returned path or error, the files under updates, the
// server's hit counts and the recorded states. The tests of package names and start-up pruning use
// neither server nor updater.
class DesktopDownload : public ::testing::Test {
 protected:
  DesktopDownload() {
    trust_test_key();
    updater_ = std::make_shared<Updater>();
    updater_->data_dir = dir_.path();
    updater_->feed = server_.url("/feed.json");
    // A fixed kind makes the feed's "deb" entry the matching one, whatever system the tests run
    // on.
    updater_->install_kind = "deb";
    // With two downloads at once the listener can run on either thread, so states_ is touched only
    // under mu_.
    updater_->listener = [this] {
      std::lock_guard lock(mu_);
      states_.push_back(json::write(update_state_json(updater_->state_copy())));
    };
    open_desktop_log(dir_.path());
  }
  // The log lives in dir_, so it is closed here, before the members and with them the folder are
  // destroyed.
  ~DesktopDownload() override { close_desktop_log(); }

  // A feed offering 0.3.0 with `bytes` as the deb package at /pkg/<name>.
  void offer(const std::string& bytes, const std::string& name = "zupass_0.3.0_amd64.deb", CannedReply reply = {}) {
    // The signed size and digest come from `bytes` even when `reply` serves another body; the
    // mismatch tests rely on that. The relative location "pkg/<name>" resolves against /feed.json
    // to /pkg/<name>.
    server_.set("/feed.json", {200, envelope_text(payload_text("0.3.0", {{"deb", bytes}}, {{"deb", "pkg/" + name}}))});
    // An empty body means "serve the offered bytes", so this helper cannot serve an empty package.
    if (reply.body.empty()) reply.body = bytes;
    server_.set("/pkg/" + name, reply);
    // A failed ASSERT returns only from offer(); the calling test carries on.
    ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(fetch_update_feed(*updater_, "en")));
  }
  fs::path updates() const { return dir_.path() / "updates"; }
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    return states_;
  }

  // Declared before the updater, so the folder and the server are destroyed after the fixture lets
  // go of it.
  zu::testing::TempDir dir_;
  HttpServer server_;
  std::shared_ptr<Updater> updater_;
  std::mutex mu_;
  std::vector<std::string> states_;
};

TEST_F(DesktopDownload, BeforeAnyCheckNothingIsTouched) {
  auto r = download_update_package(*updater_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "primero buscar");
  EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(DesktopDownload, AVerifiedPackageIsReadyAndOlderOnesArePruned) {
  const std::string package(200'000, 'p');
  offer(package);
  // Pruning after a download goes by the offered file, not by version: 0.9.0 is higher than 0.3.0
  // and is still removed. A file that is not a package, such as notes.txt, stays.
  dir_.write("updates/zupass_0.9.0_amd64.deb", "newer, yet not the one offered");
  dir_.write("updates/notes.txt", "kept");
  auto r = download_update_package(*updater_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, updates() / "zupass_0.3.0_amd64.deb");
  EXPECT_EQ(read_all(*r), package);
  EXPECT_FALSE(fs::exists(updates() / "zupass_0.9.0_amd64.deb"));
  EXPECT_TRUE(fs::exists(updates() / "notes.txt"));
  EXPECT_EQ(ready_update_path(*updater_), std::optional<std::string>(r->string()));
  EXPECT_EQ(server_.last_user_agent(), "ZuPass");
  EXPECT_NE(read_all(dir_.path() / "zupass.log").find("actualización: borrados 1 paquetes viejos (zupass_0.9.0_amd64.deb)"),
            std::string::npos);
}

TEST_F(DesktopDownload, AVerifiedCopyOnDiskIsNotFetchedAgain) {
  const std::string package = "the package";
  // The feed writes its digest in upper case.
  std::string upper = sha256_hex(package);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json::Value p = json::parse(payload_text("0.3.0", {{"deb", package}}, {{"deb", "pkg/z.deb"}})).value();
  // The digest is changed before signing, so the signature holds and only the digest comparison
  // has to ignore case.
  p["downloads"]["deb"]["sha256"] = upper;
  server_.set("/feed.json", {200, envelope_text(json::write(p))});
  fetch_update_feed(*updater_, "en");
  // The copy must carry the name derived from the location's last segment, z.deb, to be found. No
  // reply is set up for /pkg/z.deb, and the zero hits show that it was never requested.
  dir_.write("updates/z.deb", package);
  auto r = download_update_package(*updater_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server_.hits("/pkg/z.deb"), 0);
  EXPECT_EQ(states().back().find(R"("state":"ready")") != std::string::npos, true) << states().back();
}

TEST_F(DesktopDownload, BytesOtherThanTheSignedOnesAreRefused) {
  // "the package" is 11 bytes. 12 bytes exceed the signed size and get their own error; 11 bytes
  // with one changed and a short body of 10 both fail as not matching.
  struct Case {
    std::string served;
    std::string error;
  } cases[] = {
      {"the package!", "el paquete es más grande de lo firmado"},
      {"the packagX", "el paquete no coincide con lo firmado"},
      {"the packag", "el paquete no coincide con lo firmado"},
  };
  for (const auto& c : cases) {
    offer("the package", "z.deb", CannedReply{200, c.served});
    const auto before = updater_->state_copy();
    auto r = download_update_package(*updater_);
    ASSERT_FALSE(r) << c.served;
    EXPECT_EQ(r.error().outer(), c.error);
    EXPECT_FALSE(fs::exists(updates() / "z.deb"));
    EXPECT_FALSE(fs::exists(updates() / "z.deb.part"));
    // A refused package leaves the state as the check set it, so the offer still stands.
    EXPECT_EQ(update_state_json(updater_->state_copy()), update_state_json(before));
  }
}

TEST_F(DesktopDownload, ProgressIsPublishedWhileASlowBodyArrives) {
  const std::string package(64 * 1024, 'q');
  offer(package, "slow.deb", CannedReply{200, package, 4096, std::chrono::milliseconds(40)});
  ASSERT_TRUE(download_update_package(*updater_));
  bool downloading = false;
  for (const auto& s : states()) downloading |= s.find(R"("state":"downloading")") != std::string::npos;
  EXPECT_TRUE(downloading);
}

TEST_F(DesktopDownload, TwoDownloadsAtOnceLeaveOneVerifiedFile) {
  const std::string package(256 * 1024, 'r');
  offer(package, "both.deb", CannedReply{200, package, 16 * 1024, std::chrono::milliseconds(5)});
  // Both start as failures, so a call that stored no result would show up in the assertions.
  Result<fs::path> a = fail("unset"), b = fail("unset");
  std::thread other([&] { b = download_update_package(*updater_); });
  a = download_update_package(*updater_);
  // Joined before the first ASSERT: returning with a joinable std::thread would terminate the
  // program, and `b` may be read only once its writer has ended.
  other.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(read_all(updates() / "both.deb"), package);
  // The second waited for the first and found its file verified.
  EXPECT_EQ(server_.hits("/pkg/both.deb"), 1);
  // One directory entry in all means that no partial file was left beside the package.
  EXPECT_EQ(std::distance(fs::directory_iterator(updates()), fs::directory_iterator()), 1);
}

TEST(DesktopPackageNames, FromTheLastSegmentWithoutItsQuery) {
  EXPECT_EQ(package_file_name("https://h/dl/app?x=1"), "app");
  // Escapes are not decoded: the percent sign itself becomes an underscore and "20" stays.
  EXPECT_EQ(package_file_name("https://h/dl/my%20pkg.deb"), "my_20pkg.deb");
  // The two UTF-8 bytes of one letter give a single underscore. The literal is split because "c"
  // is a hex digit and would otherwise extend the escape.
  EXPECT_EQ(package_file_name("https://h/dl/p\xc3\xa4" "ck.deb"), "p_ck.deb");
}

TEST(DesktopPrune, StartUpKeepsOnlyNewerVersions) {
  zu::testing::TempDir dir;
  for (const char* n : {"zupass_0.2.13_amd64.deb", "zupass_0.2.12_amd64.deb", "zupass-0.2.11.x86_64.rpm",
                        "ZuPass-0.2.13-rc.1.AppImage", "zupass.deb", "zupass_0.2.13.txt", "zu.deb.part"})
    dir.write(n, "x");
  // No file is kept by name here, so the running version 0.2.12 decides: both 0.2.13 packages
  // stay, the release candidate included, while 0.2.12 itself, 0.2.11, the package without a
  // version and the partial file go.
  auto removed = prune_update_packages(dir.path(), std::nullopt, "0.2.12");
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(removed.begin(), removed.end());
  const std::vector<std::string> expected{"zu.deb.part", "zupass-0.2.11.x86_64.rpm", "zupass.deb",
                                          "zupass_0.2.12_amd64.deb"};
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(dir.path() / "zupass_0.2.13_amd64.deb"));
  EXPECT_TRUE(fs::exists(dir.path() / "ZuPass-0.2.13-rc.1.AppImage"));
  EXPECT_TRUE(fs::exists(dir.path() / "zupass_0.2.13.txt"));
  EXPECT_EQ(version_in_package_name("ZuPass-0.2.13-rc.1.AppImage"), std::optional<std::string>("0.2.13-rc.1"));
  // Digits glued to letters, as in "app1", do not start a version.
  EXPECT_EQ(version_in_package_name("app1.2.3.deb"), std::nullopt);
}

}  // namespace
}  // namespace zu::pass
