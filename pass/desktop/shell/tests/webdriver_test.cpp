// The real zupass window driven end to end through WebKitGTK's WebDriver, under
// a virtual display and a private session bus: a vault is created, logins are
// added, the vault is locked and unlocked, searched, a password is copied (read
// back from the X clipboard), and the vault file left on disk opens in the vault
// core's reader with what was typed.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "webdriver.hpp"
#include "zu/files.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace {

using zu::test::add_login;
using zu::test::button_named;
using zu::test::fill_and_press;
using zu::test::input_labelled;
using zu::test::WebDriver;

constexpr const char* kPassword = "correct horse battery staple";

zu::test::DesktopSession& session() { return zu::test::window_session(); }

std::string clipboard_text() {
  zu::testing::ProcessOptions o;
  o.argv = {"xclip", "-o", "-selection", "clipboard"};
  o.env = session().env;
  auto r = zu::testing::run_process(o, {}, std::chrono::seconds(20));
  return r.exit_code == 0 ? r.out : std::string();
}

std::vector<std::string> program_env(const std::filesystem::path& data) {
  auto env = session().env;
  zu::test::set_var(env, "ZUPASS_DATA_DIR", data.string());
  zu::test::set_var(env, "ZU_NO_TRAY", "1");
  zu::test::set_var(env, "ZUPASS_SINGLE_INSTANCE", "0");
  zu::test::set_var(env, "ZUPASS_NO_UPDATE", "1");
  zu::test::set_var(env, "LANG", "en_US.UTF-8");
  if (const char* src = std::getenv("ZU_SOURCE_DIR"))
    zu::test::set_var(env, "UBSAN_OPTIONS", std::string("print_stacktrace=1:suppressions=") + src +
                                                "/pass/desktop/webview/tests/ubsan.supp");
  return env;
}

TEST(RealWindow, CreateAddLockUnlockSearchCopyAndTheFileOnDisk) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/WebKitWebDriver")) << "webkit2gtk-driver is not installed";
  zu::testing::TempDir dir("zupass-e2e");
  auto data = dir.path() / "data";
  {
    WebDriver wd(program_env(data), (dir.path() / "driver.log").string());
    ASSERT_EQ(wd.start(ZUPASS_PROGRAM, {"--automation"}), "")
        << zu::read_file(dir.path() / "driver.log", 1 << 20).value_or("");

    // A new vault: the welcome choice, the password twice, the recovery kit.
    auto create = wd.find("//button[contains(normalize-space(),'Create a new vault')]");
    ASSERT_TRUE(create) << wd.last_error();
    ASSERT_EQ(wd.click(*create), "");
    fill_and_press(wd, {{"Master password", kPassword}, {"Confirm password", kPassword}},
                   "//button[@type='submit' and normalize-space()='Create vault']");
    auto kit = wd.find("//code[contains(@class,'recovery')]");
    ASSERT_TRUE(kit) << wd.last_error();
    EXPECT_FALSE(wd.text(*kit).empty());
    auto saved = wd.find(input_labelled("I have saved my recovery key"));
    ASSERT_TRUE(saved) << wd.last_error();
    ASSERT_EQ(wd.click(*saved), "");
    auto next = wd.find(button_named("Next"));
    ASSERT_TRUE(next) << wd.last_error();
    ASSERT_EQ(wd.click(*next), "");

    add_login(wd, "GitHub", "octo", "gh-S3cret-pass!");
    add_login(wd, "Example Bank", "jane", "bank-0ther-pass?");

    // Locked, then unlocked with the master password.
    auto lock = wd.find(button_named("Lock now"));
    ASSERT_TRUE(lock) << wd.last_error();
    ASSERT_EQ(wd.click(*lock), "");
    fill_and_press(wd, {{"Master password", kPassword}}, "//button[@type='submit' and normalize-space()='Unlock']");

    // Search: both rows, then only the one the words match.
    const std::string rows = "//div[@role='option']";
    ASSERT_TRUE(wd.wait_until([&] { return wd.count(rows) == 2; }));
    auto search = wd.find("//input[@id='search']");
    ASSERT_TRUE(search) << wd.last_error();
    ASSERT_EQ(wd.type(*search, "git"), "");
    ASSERT_TRUE(wd.wait_until([&] { return wd.count(rows) == 1; }));
    auto row = wd.find(rows);
    ASSERT_TRUE(row) << wd.last_error();
    EXPECT_NE(wd.property(*row, "textContent").find("GitHub"), std::string::npos) << wd.last_error();

    // Copy the password from the detail pane: it reaches the X clipboard.
    ASSERT_EQ(wd.click(*row), "");
    auto copy = wd.find("//button[@aria-label='Copy: Password']");
    ASSERT_TRUE(copy) << wd.last_error();
    ASSERT_EQ(wd.click(*copy), "");
    EXPECT_TRUE(wd.wait_until([] { return clipboard_text() == "gh-S3cret-pass!"; })) << clipboard_text();
    EXPECT_TRUE(wd.find("//*[contains(normalize-space(),'Password copied')]"));
  }

  // The vault file opens in the vault core's reader with the two logins.
  auto bytes = zu::read_file(data / "vault.zupass", 64 << 20);
  ASSERT_TRUE(bytes);
  auto file = zu::pass::parse_vault_file(*bytes);
  ASSERT_TRUE(file);
  auto vault = zu::pass::unlock_with_password(*file, kPassword, "test-device", "test");
  ASSERT_TRUE(vault);
  std::map<std::string, std::pair<std::string, std::string>> logins;
  for (const auto& [id, item] : vault->items) {
    ASSERT_TRUE(item.login) << id;
    logins[std::string(item.name)] = {std::string(item.login->username), std::string(item.login->password)};
  }
  EXPECT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins["GitHub"], (std::pair<std::string, std::string>{"octo", "gh-S3cret-pass!"}));
  EXPECT_EQ(logins["Example Bank"], (std::pair<std::string, std::string>{"jane", "bank-0ther-pass?"}));
}

}  // namespace
