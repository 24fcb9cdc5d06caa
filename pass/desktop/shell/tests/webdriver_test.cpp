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
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using zu::test::add_login;
using zu::test::button_named;
using zu::test::fill_and_press;
using zu::test::input_labelled;
using zu::test::WebDriver;
namespace json = zu::json;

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
  return zu::test::zupass_env(session().env, data);
}

// The kit step of a new vault: returns the recovery key shown.
std::string create_vault(WebDriver& wd) {
  auto create = wd.find("//button[contains(normalize-space(),'Create a new vault')]");
  EXPECT_TRUE(create) << wd.last_error();
  if (!create) return {};
  wd.click(*create);
  fill_and_press(wd, {{"Master password", kPassword}, {"Confirm password", kPassword}},
                 "//button[@type='submit' and normalize-space()='Create vault']");
  auto kit = wd.find("//code[contains(@class,'recovery')]");
  EXPECT_TRUE(kit) << wd.last_error();
  if (!kit) return {};
  std::string key = wd.text(*kit);
  auto saved = wd.find(input_labelled("I have saved my recovery key"));
  EXPECT_TRUE(saved) << wd.last_error();
  if (saved) wd.click(*saved);
  auto next = wd.find(button_named("Next"));
  EXPECT_TRUE(next) << wd.last_error();
  if (next) wd.click(*next);
  EXPECT_TRUE(wd.find(button_named("Lock now"))) << wd.last_error();
  return key;
}

// Where the page's focus is: "dialog " when inside a dialog, then the
// element's tag and its text, e.g. "dialog button: Copy" or "body".
std::string active_element(WebDriver& wd) {
  json::Value body = {{"script",
                       "const e = document.activeElement;"
                       "if (!e || e === document.body) return 'body';"
                       "return (e.closest('[role=dialog]') ? 'dialog ' : '') + e.tagName.toLowerCase() +"
                       "  (e.textContent.trim() ? ': ' + e.textContent.trim() : '');"},
                      {"args", json::Value::array()}};
  auto r = wd.session("POST", "/execute/sync", &body);
  return r.value.is_string() ? r.value.get<std::string>() : r.error;
}

// Locks, then unlocks with a recovery key; true when the vault opened.
bool unlock_with_key(WebDriver& wd, const std::string& key) {
  auto lock = wd.find(button_named("Lock now"));
  if (!lock || wd.click(*lock) != "") return false;
  auto forgot = wd.find(button_named("Forgot your password? Use your recovery key"));
  if (!forgot || wd.click(*forgot) != "") return false;
  fill_and_press(wd, {{"Recovery key", key}}, "//button[@type='submit' and normalize-space()='Unlock']");
  const std::string opened = "//button[normalize-space()='Lock now']";
  const std::string refused = "//*[contains(normalize-space(),'Wrong recovery key')]";
  if (!wd.wait_until([&] { return wd.count(opened) + wd.count(refused) > 0; })) return false;
  if (wd.count(opened) == 0) return false;
  // Opened with the key, the vault asks for a new master password first.
  fill_and_press(wd, {{"New password", kPassword}, {"Confirm password", kPassword}},
                 "//div[@role='dialog']//button[@type='submit' and normalize-space()='Change']");
  return wd.wait_until([&] { return wd.count("//div[@role='dialog']") == 0; });
}

// A new recovery kit closed with Escape before "I have saved my recovery key"
// changes nothing: the old key still opens the vault. Confirmed, the new key
// opens it and the old one no longer does.
TEST(RealWindow, NewRecoveryKitTakesEffectOnlyOnceSaved) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/WebKitWebDriver")) << "webkit2gtk-driver is not installed";
  zu::testing::TempDir dir("zupass-e2e-kit");
  WebDriver wd(program_env(dir.path() / "data"), (dir.path() / "driver.log").string());
  ASSERT_EQ(wd.start(zu::testing::built_path(ZUPASS_PROGRAM), {"--automation"}), "")
      << zu::read_file(dir.path() / "driver.log", 1 << 20).value_or("");
  const std::string first = create_vault(wd);
  ASSERT_EQ(first.size(), 39u) << first;

  // Shows a new kit from the settings and returns its key.
  const auto new_kit = [&]() -> std::string {
    for (const std::string& step : {button_named("Settings"), std::string("//button[@role='tab' and normalize-space()='Security']"),
                                    button_named("New recovery kit")}) {
      auto b = wd.find(step);
      const std::string clicked = b ? wd.click(*b) : "not found";
      if (!clicked.empty()) {
        ADD_FAILURE() << step << ": " << clicked;
        return {};
      }
    }
    fill_and_press(wd, {{"Master password", kPassword}}, "//div[@role='dialog']//button[normalize-space()='Next']");
    auto kit = wd.find("//div[@role='dialog']//code[contains(@class,'recovery')]");
    return kit ? wd.text(*kit) : std::string();
  };
  const std::string shown = new_kit();
  ASSERT_EQ(shown.size(), 39u) << wd.last_error();
  ASSERT_NE(shown, first);
  // The password field is gone with its step: the focus moves on to the kit's
  // first control, inside the dialog, so keys still reach the dialog.
  EXPECT_EQ(active_element(wd), "dialog button: Copy");
  ASSERT_EQ(wd.press(WebDriver::kEscape), "");
  ASSERT_TRUE(wd.wait_until([&] { return wd.count("//div[@role='dialog']") == 0; })) << wd.last_error();
  EXPECT_TRUE(unlock_with_key(wd, first)) << wd.last_error();

  const std::string kept = new_kit();
  ASSERT_EQ(kept.size(), 39u) << wd.last_error();
  auto saved = wd.find("//div[@role='dialog']" + input_labelled("I have saved my recovery key"));
  ASSERT_TRUE(saved) << wd.last_error();
  ASSERT_EQ(wd.click(*saved), "");
  auto done = wd.find("//div[@role='dialog']//button[normalize-space()='Close']");
  ASSERT_TRUE(done) << wd.last_error();
  ASSERT_EQ(wd.click(*done), "");
  ASSERT_TRUE(wd.wait_until([&] { return wd.count("//div[@role='dialog']") == 0; })) << wd.last_error();
  EXPECT_FALSE(unlock_with_key(wd, first)) << wd.last_error();
  // Back to the password and to the key again empties the field.
  for (const char* link : {"Use the master password instead", "Forgot your password? Use your recovery key"}) {
    auto b = wd.find(button_named(link));
    ASSERT_TRUE(b) << wd.last_error();
    ASSERT_EQ(wd.click(*b), "");
  }
  fill_and_press(wd, {{"Recovery key", kept}}, "//button[@type='submit' and normalize-space()='Unlock']");
  EXPECT_TRUE(wd.find(button_named("Lock now"))) << wd.last_error();
}

// A vault with a 10 MB note opens, and the note's detail shows without
// holding the window: its beginning is there and the page still answers.
TEST(RealWindow, ALargeNoteOpensWithoutHoldingTheWindow) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/WebKitWebDriver")) << "webkit2gtk-driver is not installed";
  zu::testing::TempDir dir("zupass-e2e-note");
  const auto data = dir.path() / "data";
  {
    auto vault = zu::pass::create_vault_file(kPassword, zu::pass::new_kdf_params(8192, 1, 1), std::nullopt, "dev",
                                             "Laptop", zu::pass::now_unix_ms());
    ASSERT_TRUE(vault);
    zu::pass::VaultItem note;
    note.id = "big-note";
    note.name = zu::SecretString("Big note");
    std::string text;
    for (int line = 0; text.size() < 10'000'000; ++line)
      text += "Line " + std::to_string(line) + " of a long note, with words enough to wrap across the pane.\n";
    note.notes = zu::SecretString(text);
    zu::pass::put_vault_item(*vault, std::move(note), zu::pass::now_unix_ms());
    ASSERT_TRUE(zu::create_private_dir(data));
    ASSERT_TRUE(zu::write_file_atomic(data / "vault.zupass", zu::pass::serialize_sealed_vault(*vault, 0), zu::AtomicWriteOptions()));
  }
  WebDriver wd(program_env(data), (dir.path() / "driver.log").string());
  ASSERT_EQ(wd.start(zu::testing::built_path(ZUPASS_PROGRAM), {"--automation"}), "")
      << zu::read_file(dir.path() / "driver.log", 1 << 20).value_or("");
  fill_and_press(wd, {{"Master password", kPassword}}, "//button[@type='submit' and normalize-space()='Unlock']");
  auto row = wd.find("//div[@role='option'][contains(normalize-space(),'Big note')]");
  ASSERT_TRUE(row) << wd.last_error();
  ASSERT_EQ(wd.click(*row), "");
  auto pre = wd.find("//*[contains(@class,'notes')]//pre");
  ASSERT_TRUE(pre) << wd.last_error();
  // The page lays out only the beginning, and offers the rest.
  const std::string shown = wd.property(*pre, "textContent");
  EXPECT_TRUE(shown.starts_with("Line 0 of a long note")) << shown.substr(0, 80);
  EXPECT_LT(shown.size(), 1'000'000u);
  EXPECT_TRUE(wd.find(button_named("Show more"))) << wd.last_error();
}

TEST(RealWindow, CreateAddLockUnlockSearchCopyAndTheFileOnDisk) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/WebKitWebDriver")) << "webkit2gtk-driver is not installed";
  zu::testing::TempDir dir("zupass-e2e");
  auto data = dir.path() / "data";
  {
    WebDriver wd(program_env(data), (dir.path() / "driver.log").string());
    ASSERT_EQ(wd.start(zu::testing::built_path(ZUPASS_PROGRAM), {"--automation"}), "")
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

// Xlib's macros clash with the code above: its header comes last.
#include "x_display.hpp"

namespace {

// A mapped top-level window of the program other than the main one (a file
// dialog), or 0.
::Window other_top_level(zu::test::X& x, ::Window main) {
  ::Window root_ret, parent, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(x.d, DefaultRootWindow(x.d), &root_ret, &parent, &kids, &n);
  ::Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a{};
    XClassHint hint{};
    if (kids[i] == main || !XGetWindowAttributes(x.d, kids[i], &a) || a.map_state != IsViewable) continue;
    // The toolkit names its top-level windows by class; its helper windows have none.
    if (!XGetClassHint(x.d, kids[i], &hint)) continue;
    XFree(hint.res_name);
    XFree(hint.res_class);
    found = kids[i];
  }
  if (kids) XFree(kids);
  return found;
}

std::string window_title(zu::test::X& x, ::Window w) {
  XTextProperty p{};
  std::string title;
  if (XGetWMName(x.d, w, &p) && p.value) title.assign(reinterpret_cast<const char*>(p.value), p.nitems);
  if (p.value) XFree(p.value);
  return title;
}

// Types `text` (letters, digits and "/._-") and Return into the chooser as a
// keyboard would, after Ctrl+L, which shows its location entry with the text
// there selected.
void type_path(zu::test::X& x, ::Window w, const std::string& text) {
  XSetInputFocus(x.d, w, RevertToParent, CurrentTime);
  const auto key = [&](KeySym sym, unsigned modifiers) {
    XKeyEvent e{};
    e.display = x.d;
    e.window = w;
    e.root = DefaultRootWindow(x.d);
    e.same_screen = True;
    e.keycode = XKeysymToKeycode(x.d, sym);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(x.d, static_cast<KeyCode>(e.keycode), 1, &per_code);
    const bool shifted = per_code > 1 && syms[0] != sym && syms[1] == sym;
    XFree(syms);
    e.state = modifiers | (shifted ? ShiftMask : 0);
    for (int type : {KeyPress, KeyRelease}) {
      e.type = type;
      XSendEvent(x.d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&e));
    }
    XFlush(x.d);
  };
  key(XK_l, ControlMask);
  for (const char c : text) {
    const KeySym sym = c == '/'   ? XK_slash
                       : c == '.' ? XK_period
                       : c == '-' ? XK_minus
                       : c == '_' ? XK_underscore
                                  : XStringToKeysym(std::string(1, c).c_str());
    key(sym, 0);
  }
  key(XK_Return, 0);
}

// A file chooser has its title in the user's language and is tied to the main
// window (transient for it), so the window manager keeps it above the window.
TEST(RealWindow, FileChoosersHaveATitleAndTheMainWindowAsParent) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/WebKitWebDriver")) << "webkit2gtk-driver is not installed";
  struct Case {
    const char* lang;
    const char* choice;  // the welcome screen's button that opens the chooser
    const char* title;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "Open a vault file", "Open vault file"},
      {"es_ES.UTF-8", "Usar la caja fuerte de tu móvil", "Elegir carpeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    zu::testing::TempDir dir("zupass-e2e-chooser");
    auto env = program_env(dir.path() / "data");
    zu::testing::set_var(env, "LANG", c.lang);
    WebDriver wd(env, (dir.path() / "driver.log").string());
    ASSERT_EQ(wd.start(zu::testing::built_path(ZUPASS_PROGRAM), {"--automation"}), "")
        << zu::read_file(dir.path() / "driver.log", 1 << 20).value_or("");
    auto choice = wd.find("//button[contains(normalize-space(),'" + std::string(c.choice) + "')]");
    ASSERT_TRUE(choice) << wd.last_error();
    zu::test::X x(session());
    const ::Window main = x.find(true);
    ASSERT_NE(main, 0u);
    ASSERT_EQ(wd.click(*choice), "");
    ::Window chooser = 0;
    ASSERT_TRUE(wd.wait_until([&] { return (chooser = other_top_level(x, main)) != 0; })) << wd.last_error();
    EXPECT_EQ(window_title(x, chooser), c.title);
    ::Window parent = 0;
    EXPECT_TRUE(XGetTransientForHint(x.d, chooser, &parent));
    EXPECT_EQ(parent, main);
    // Closed as a window manager would close it: the page is free again.
    x.close(chooser);
    ASSERT_TRUE(wd.wait_until([&] { return other_top_level(x, main) == 0; }));
    EXPECT_TRUE(wd.find("//button[contains(normalize-space(),'" + std::string(c.choice) + "')]")) << wd.last_error();
  }
}

}  // namespace

namespace {

// CSV files picked in the real chooser that give nothing to import (a quote
// left open, binary bytes under a CSV header): the preview says why, offers
// no import, and the vault stays empty.
TEST(RealWindow, BadCsvFilesPickedInTheChooserSayWhyAndOfferNoImport) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/WebKitWebDriver")) << "webkit2gtk-driver is not installed";
  zu::testing::TempDir dir("zupass-e2e-csv");
  std::string binary = "name,username,password\n";
  for (int i = 0; i < 512; ++i) binary += static_cast<char>((i * 73 + 11) % 256);
  const std::pair<std::string, std::string> files[] = {
      {"name,username,password\nGitHub,octo,pw\n\"Bank,jane,pw2\nMail,me,pw3\n", "opens at line 3 is never closed"},
      {binary, "not UTF-8 text"},
  };
  auto env = program_env(dir.path() / "data");
  // Keys sent to a window arrive as core X events, which the toolkit reads
  // only through its core device manager.
  zu::testing::set_var(env, "GDK_CORE_DEVICE_EVENTS", "1");
  WebDriver wd(env, (dir.path() / "driver.log").string());
  ASSERT_EQ(wd.start(zu::testing::built_path(ZUPASS_PROGRAM), {"--automation"}), "")
      << zu::read_file(dir.path() / "driver.log", 1 << 20).value_or("");
  ASSERT_EQ(create_vault(wd).size(), 39u) << wd.last_error();
  zu::test::X x(session());
  const ::Window main = x.find(true);
  ASSERT_NE(main, 0u);
  for (const std::string& step :
       {button_named("Settings"), std::string("//button[@role='tab' and normalize-space()='Import and export']")}) {
    auto b = wd.find(step);
    ASSERT_TRUE(b) << wd.last_error();
    ASSERT_EQ(wd.click(*b), "");
  }
  int n = 0;
  for (const auto& [bytes, why] : files) {
    SCOPED_TRACE(why);
    const auto csv = dir.path() / ("logins-" + std::to_string(++n) + ".csv");
    ASSERT_TRUE(zu::write_file_atomic(csv, bytes, zu::AtomicWriteOptions()));
    auto choose = wd.find("(//button[normalize-space()='Choose file'])[1]");
    ASSERT_TRUE(choose) << wd.last_error();
    ASSERT_EQ(wd.click(*choose), "");
    ::Window chooser = 0;
    ASSERT_TRUE(wd.wait_until([&] { return (chooser = other_top_level(x, main)) != 0; })) << wd.last_error();
    // The toolkit hands the keys to its location entry only once that entry
    // has taken the focus, a little after Ctrl+L: the path is typed again
    // (over the last try) until the chooser takes it.
    ASSERT_TRUE(wd.wait_until([&] {
      type_path(x, chooser, csv.string());
      return wd.wait_until([&] { return other_top_level(x, main) == 0; }, std::chrono::seconds(2));
    })) << wd.last_error();
    ASSERT_TRUE(wd.find("//div[@role='dialog']//*[contains(normalize-space(),'" + why + "')]")) << wd.last_error();
    EXPECT_EQ(wd.count("//div[@role='dialog']//button[normalize-space()='Import']"), 0u);
    auto close = wd.find("//div[@role='dialog']//button[normalize-space()='Close']");
    ASSERT_TRUE(close) << wd.last_error();
    ASSERT_EQ(wd.click(*close), "");
    ASSERT_TRUE(wd.wait_until([&] { return wd.count("//div[@role='dialog']") == 0; })) << wd.last_error();
  }
  // Nothing reached the vault file.
  auto bytes = zu::read_file(dir.path() / "data" / "vault.zupass", 64 << 20);
  ASSERT_TRUE(bytes);
  auto file = zu::pass::parse_vault_file(*bytes);
  ASSERT_TRUE(file);
  auto vault = zu::pass::unlock_with_password(*file, kPassword, "test-device", "test");
  ASSERT_TRUE(vault);
  EXPECT_TRUE(vault->items.empty());
}

}  // namespace
