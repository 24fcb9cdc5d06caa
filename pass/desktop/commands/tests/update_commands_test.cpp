// The update commands as the page calls them, on an AppImage installation
// (ZUPASS_UPDATE_KIND=appimage for this whole process) against a loopback
// feed: the state reply, a check that ends Ready, the installation that
// replaces the AppImage, the release page, the package shown (on a private
// session bus, with a recording file manager or none) and the manual command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "file_manager_bus.hpp"
#include "update_fixture.hpp"
#include "zu/pass/commands/dialogs.hpp"
#include "zu/pass/update/install.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using namespace update_test;

// This run's install kind is fixed at its first use.
const bool kKind = (setenv("ZUPASS_UPDATE_KIND", "appimage", 1), true);

// Adds to the base a recorder in place of the URL opener and a feed that offers AppImages. The
// AppImage to be replaced is named here but not created, so a test that really installs must write
// `X.AppImage` first.
class UpdateCommands : public UpdateCommandsBase {
 protected:
  UpdateCommands() {
    env_.set("ZUPASS_UPDATE_APPIMAGE", (t_.path() / "X.AppImage").string());
    // Reports success without opening anything, so a test reads from `opened()` what the desktop
    // would have launched.
    set_url_opener([this](const std::string& url) -> Status {
      std::lock_guard lock(opened_mu_);
      opened_.push_back(url);
      return {};
    });
  }
  // The opener captures `this`; it is cleared here, before `opened_` and its mutex are destroyed.
  ~UpdateCommands() override { set_url_opener({}); }
  // Publishes a feed for `version` and serves `package` under the path that feed names: "0.3.0"
  // gives pkg/ZuPass-0.3.0.AppImage. A test can replace either reply afterwards, for example to
  // make the download fail.
  void offer(const std::string& version, const std::string& package, json::Value extra = json::Value::object()) {
    server_.set("/feed.json", {200, envelope_text(payload_text(version, {{"appimage", package}},
                                                                {{"appimage", "pkg/ZuPass-" + version + ".AppImage"}},
                                                                std::move(extra)))});
    server_.set("/pkg/ZuPass-" + version + ".AppImage", {200, package});
  }
  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mu_);
    return opened_;
  }

  // Held for every access to `opened_`. It is not recursive, so it must be free whenever a command
  // may reach the opener.
  std::mutex opened_mu_;
  std::vector<std::string> opened_;
};

TEST_F(UpdateCommands, CheckThenReadyThenInstallLeavesTheAppImageEqualToThePackage) {
  t_.write("X.AppImage", "old program", 0755);
  const std::string package(300'000, 'n');
  offer("0.3.0", package, json::Value{{"notes", {{"en", "fixes"}}}});
  // The check answers "available" with the package's size; the package is ready to install only
  // once the polled state says so.
  auto checked = h_.call("update_check");
  ASSERT_TRUE(checked.resolved) << checked.text;
  EXPECT_EQ(checked.value()["state"], "available");
  EXPECT_EQ(checked.value()["kind"], "appimage");
  EXPECT_EQ(checked.value()["size"], 300'000);
  const auto ready = wait_for_state("ready");
  ASSERT_EQ(ready["state"], "ready") << json::write(ready);
  EXPECT_EQ(ready["notes"], "fixes");
  EXPECT_EQ(ready["installKind"], "appimage");
  auto installed = h_.call("update_install");
  ASSERT_TRUE(installed.resolved) << installed.text;
  EXPECT_EQ(installed.text, "null");
  EXPECT_EQ(read_all(t_.path() / "X.AppImage"), package);
  // The replacement must still be executable: the mode stays 0755, as on the file it replaced.
  struct stat st {};
  ASSERT_EQ(::stat((t_.path() / "X.AppImage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(t_.path() / "X.AppImage.new"));
  EXPECT_FALSE(fs::exists(ready["path"].get<std::string>()));  // the package is used up
  EXPECT_NE(read_all(h_.dir.path() / "zupass.log").find("AppImage sustituido"), std::string::npos);
  // Done once: a second request has nothing left to do.
  EXPECT_TRUE(h_.call("update_install").resolved);
  for (const auto& e : h_.events()) EXPECT_EQ(e, "update-state");
  // Without this, the loop above would also pass if no event had been sent.
  EXPECT_FALSE(h_.events().empty());
}

TEST_F(UpdateCommands, APackageChangedOnDiskAfterItsCheckIsNotInstalled) {
  t_.write("X.AppImage", "old program", 0755);
  offer("0.3.0", "signed bytes");
  ASSERT_TRUE(h_.call("update_check").resolved);
  const auto ready = wait_for_state("ready");
  ASSERT_EQ(ready["state"], "ready");
  // Both texts are 12 bytes long, so the size cannot give the change away; only the digest of the
  // content can.
  std::ofstream(ready["path"].get<std::string>(), std::ios::trunc) << "signed bytez";
  auto installed = h_.call("update_install");
  EXPECT_FALSE(installed.resolved);
  EXPECT_EQ(installed.text, "el paquete no coincide con lo firmado");
  // The refusal comes before the installed program is touched, and no side file stays behind.
  EXPECT_EQ(read_all(t_.path() / "X.AppImage"), "old program");
  EXPECT_FALSE(fs::exists(t_.path() / "X.AppImage.new"));
}

TEST_F(UpdateCommands, WithoutAnAppImagePathTheInstallationIsLeftToTheUser) {
  offer("0.3.0", "bytes");
  ASSERT_TRUE(h_.call("update_check").resolved);
  const auto ready = wait_for_state("ready");
  ASSERT_EQ(ready["state"], "ready");
  const fs::path package = ready["path"].get<std::string>();
  // The base has already unset APPIMAGE, so removing the override leaves no target at all.
  env_.unset("ZUPASS_UPDATE_APPIMAGE");
  // Called directly because its error carries the reason after "update_manual: ", while the
  // command gives the page only the bare word, as checked below.
  auto none = install_downloaded_update(*h_.state, package);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "update_manual: sin $APPIMAGE");
  // An empty APPIMAGE names no file: the copy fails, nothing is written beside.
  env_.set("APPIMAGE", "");
  auto empty = install_downloaded_update(*h_.state, package);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("update_manual: ")) << empty.error();
  EXPECT_NE(empty.error(), "update_manual: sin $APPIMAGE");
  // A side file built from an empty target would be a relative name, so it is looked for in the
  // working directory.
  EXPECT_FALSE(fs::exists(".AppImage.new"));
  EXPECT_EQ(h_.call("update_install").text, "update_manual");
  EXPECT_TRUE(fs::exists(package));  // kept for the manual command
}

TEST_F(UpdateCommands, TheStateReplyCarriesTheInstallationFacts) {
  auto s = h_.call("update_state");
  ASSERT_TRUE(s.resolved);
  // The whole text is compared, so a field added to the idle reply has to be added here too.
  EXPECT_EQ(s.text, R"({"allowed":true,"auto":true,"installKind":"appimage","remote":false,"state":"idle"})");
  env_.set("ZUPASS_NO_UPDATE", "1");
  EXPECT_EQ(h_.call("update_state").value()["allowed"], false);
  // ZUPASS_NO_UPDATE is still "1" at this point: without ZUPASS_DATA_DIR it no longer turns
  // updates off.
  env_.unset("ZUPASS_DATA_DIR");
  EXPECT_EQ(h_.call("update_state").value()["allowed"], true);
}

TEST_F(UpdateCommands, ACheckWithoutAFeedOverrideOnItsOwnDataFolderIsDisabled) {
  // The data folder override from the base stays set; that override without a feed of its own is
  // what disables the check.
  env_.unset("ZUPASS_UPDATE_FEED");
  auto r = h_.call("update_check");
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.text, "disabled");
  // A disabled check is rejected before it changes the state, so this reads idle and not failed.
  EXPECT_EQ(h_.call("update_state").value()["state"], "idle");
}

TEST_F(UpdateCommands, AFailedCheckResolvesWithTheFailedState) {
  server_.set("/feed.json", {404, "no"});
  auto r = h_.call("update_check");
  ASSERT_TRUE(r.resolved);
  EXPECT_EQ(r.text, R"({"error":"HTTP 404 Not Found","state":"failed"})");
  // A failure does not stick: the next check reads the feed again and replaces the failed state.
  server_.set("/feed.json", {200, envelope_text(payload_text("0.2.12", {}, {}))});
  EXPECT_EQ(h_.call("update_check").value()["state"], "upToDate");
}

TEST_F(UpdateCommands, InstallWithNothingCheckedRejectsWithTheDownloadsError) {
  auto r = h_.call("update_install");
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.text, "primero buscar");
}

TEST_F(UpdateCommands, ThePageIsTheReleasesOnlyOverHttps) {
  offer("0.3.0", "p", json::Value{{"page", "http://up.example/r"}});
  // The page address comes from the feed, so the check is enough and the package itself may be
  // missing.
  server_.set("/pkg/ZuPass-0.3.0.AppImage", {404, ""});
  ASSERT_TRUE(h_.call("update_check").resolved);
  EXPECT_EQ(h_.call("update_page").text, "null");
  offer("0.3.1", "p", json::Value{{"page", "https://up.example/r"}});
  server_.set("/pkg/ZuPass-0.3.1.AppImage", {404, ""});
  ASSERT_TRUE(h_.call("update_check").resolved);
  EXPECT_EQ(h_.call("update_page").text, "null");
  // The http address of 0.3.0 is replaced by the product page; the https address of 0.3.1 is
  // opened as it stands.
  const std::vector<std::string> expected{std::string(kProductPage), "https://up.example/r"};
  EXPECT_EQ(opened(), expected);
}

TEST_F(UpdateCommands, RevealAndManualNeedAReadyPackage) {
  // Nothing owns the file manager's name on this bus, so a reveal has to fall back to the opener.
  zu::test::FileManagerBus bus(std::nullopt);
  EXPECT_EQ(h_.call("update_reveal").text, "no_update");
  // With no package the command still resolves, with an empty quoted path. Its target is the bare
  // ZuPass.AppImage although ZUPASS_UPDATE_APPIMAGE is set.
  EXPECT_EQ(h_.call("update_manual").text, R"({"command":"install -m 755 '' 'ZuPass.AppImage'","path":""})");
  offer("0.3.0", "bytes");
  ASSERT_TRUE(h_.call("update_check").resolved);
  const auto ready = wait_for_state("ready");
  ASSERT_EQ(ready["state"], "ready");
  EXPECT_EQ(h_.call("update_reveal").text, "null");
  // Guards the indexing below, and shows that the earlier "no_update" reveal opened nothing.
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_TRUE(opened()[0].starts_with("file://")) << opened()[0];
  EXPECT_TRUE(opened()[0].ends_with("/updates")) << opened()[0];
}

// The session's file manager shows the package selected; only when none
// answers (no owner of its name, or an error reply) the folder is opened.
TEST_F(UpdateCommands, RevealShowsThePackageInTheFileManagerElseOpensItsFolder) {
  offer("0.3.0", "bytes");
  ASSERT_TRUE(h_.call("update_check").resolved);
  ASSERT_EQ(wait_for_state("ready")["state"], "ready");
  // Symbolic links in the temporary folder's path are resolved so that the text matches the URIs
  // compared below. `canonical` needs an existing file, hence the wait for "ready" first.
  const fs::path package = fs::canonical(h_.call("update_manual").value()["path"].get<std::string>());
  const std::string package_uri = "file://" + package.string();
  const std::string folder_uri = "file://" + package.parent_path().string();
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> file_manager;  // none: nothing owns the name
    bool shown;
  } cases[] = {
      {"a file manager", std::vector<std::string>{}, true},
      {"a file manager that refuses", std::vector<std::string>{"--refuse"}, false},
      {"no file manager", std::nullopt, false},
  };
  // One download serves all the cases, since a reveal leaves the package in place; each case gets
  // a bus of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zu::test::FileManagerBus bus(c.file_manager);
    {
      // The lock ends with this block, before the reveal, because the opener takes the same mutex.
      std::lock_guard lock(opened_mu_);
      opened_.clear();
    }
    EXPECT_EQ(h_.call("update_reveal").text, "null");
    // A file manager that refuses is still asked first, so the call is expected in both cases that
    // have one.
    const auto asked = c.file_manager ? std::optional<std::string>("ShowItems [] " + package_uri) : std::nullopt;
    EXPECT_EQ(bus.next_call(), asked);
    EXPECT_EQ(opened(), c.shown ? std::vector<std::string>{} : std::vector<std::string>{folder_uri});
  }
}

TEST(ManualCommand, EveryPathIsQuotedForTheShell) {
  // The package's extension outweighs `kind`: "rpm" with /u/x.deb still gives apt. Inside single
  // quotes, a quote closes the string, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s' and a name holding "; rm -rf ~;" stays one argument.
  struct Case {
    std::optional<std::string> kind;
    std::string path;
    std::optional<std::string> appimage;
    std::string command;
  } cases[] = {
      {"deb", "", std::nullopt, "sudo apt install ''"},
      {"rpm", "/u/x.deb", std::nullopt, "sudo apt install '/u/x.deb'"},
      {"rpm", "/u/x.rpm", std::nullopt, "sudo dnf install -y '/u/x.rpm'"},
      {std::nullopt, "/u/x.deb", std::nullopt, "sudo apt install '/u/x.deb'"},
      {"nsis", "C:/x-setup.exe", std::nullopt, "\"C:/x-setup.exe\""},
      {"appimage", "/d/it's.AppImage", "/a/Zu Pass.AppImage", "install -m 755 '/d/it'\\''s.AppImage' '/a/Zu Pass.AppImage'"},
      {"deb", "/d/'; rm -rf ~; '.deb", std::nullopt, "sudo apt install '/d/'\\''; rm -rf ~; '\\''.deb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(manual_update_command(c.kind, c.path, c.appimage), c.command);
  // A name ending in .AppImage only gains .new; any other gains .AppImage.new. The leading dot of
  // .hidden does not start an extension, so that name is kept whole.
  EXPECT_EQ(appimage_side_file("/home/u/Apps/X.AppImage"), fs::path("/home/u/Apps/X.AppImage.new"));
  EXPECT_EQ(appimage_side_file("/opt/x"), fs::path("/opt/x.AppImage.new"));
  EXPECT_EQ(appimage_side_file("/opt/.hidden"), fs::path("/opt/.hidden.AppImage.new"));
}

}  // namespace
}  // namespace zu::pass
