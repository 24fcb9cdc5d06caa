// The vault at 10,000 items through the real window, driven by WebKitWebDriver
// under a virtual display and a private session bus, wall clock seen by this
// process (WebDriver's own round trips included, a few ms each):
//  - first usable screen: from asking the driver for a session (it spawns
//    zupass) to the unlock form's password field being there; aim < 1 s;
//  - unlock to first rows: from the click on Unlock to the first list row,
//    beside the key derivation alone (Argon2id of the same file, in this
//    process); aim < 300 ms beyond it;
//  - one edit until "Saved": from the click on Save to the toast; aim < 150 ms;
//  - a search keystroke: from the key reaching the page to the list showing
//    the rows it matches, drawn (timed in the page; beside it WebDriver's
//    own figure, until it sees the rows change); keys at a typist's pace,
//    each once the previous one's window is drawn; aim < 30 ms.
// Beside them, where the time goes: the program's start until the page's
// first call, and the list's round trip seen by the page, with its size and
// the page's parse of it alone.
// Runs 3 times (1 with ZU_BENCH_TINY, with 500 items). Print-only: no figure fails it.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "harness.hpp"
#include "webdriver.hpp"
#include "zu/files.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/testing/bench.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zu::test::button_named;
using zu::test::input_labelled;
using zu::test::WebDriver;

constexpr const char* kPassword = "correct horse battery staple";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

zu::test::DesktopSession& session() {
  static zu::test::DesktopSession s({"ZU_NO_TRAY", "ZUPASS_SINGLE_INSTANCE", "ZUPASS_DATA_DIR",
                                     "ZUPASS_AUTOSTART_DIR", "ZUPASS_STARTUP_PROBE", "APPIMAGE", "FLATPAK_ID",
                                     "ZUPASS_ENGINE_AUTO", "ZUPASS_UPDATE_FEED", "LANGUAGE", "LC_ALL", "LC_MESSAGES"});
  return s;
}

// A vault of `n` logins with the KDF the program calibrates for itself.
std::string vault_text(int n) {
  auto vault = zu::pass::create_vault_file(kPassword, zu::pass::new_kdf_params(65536, 2, 1), std::nullopt, "dev",
                                           "Laptop", zu::pass::now_unix_ms());
  if (!vault) std::abort();
  std::vector<zu::pass::VaultItem> items;
  for (int i = 0; i < n; ++i) {
    zu::pass::VaultItem it;
    it.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
    it.type = zu::pass::ItemType::Login;
    it.name = zu::SecretString("Site " + std::to_string(i) + (i % 7 == 0 ? " bank" : " mail"));
    it.login = zu::pass::LoginData{};
    it.login->username = zu::SecretString("user" + std::to_string(i) + "@example.com");
    it.login->password = zu::SecretString("pw-" + std::to_string(i * 7919) + "-Xy!");
    it.login->uris.push_back(zu::SecretString("https://site" + std::to_string(i) + ".example.com/login"));
    items.push_back(std::move(it));
  }
  zu::pass::put_vault_items(*vault, std::move(items), zu::pass::now_unix_ms());
  return zu::pass::serialize_sealed_vault(*vault, 0);
}

struct Run {
  double first_screen = 0, unlock_rows = 0, kdf = 0, saved = 0;
  std::vector<double> keys, keys_wd;
  std::string breakdown;
};

double number(const zu::json::Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_number() ? v[key].get<double>() : -1;
}

// The list asked for once more from the page: round trip, the parse alone, the reply's size.
constexpr const char* kListProbe = R"JS(
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__ZU__.invoke('list', {}).then((r) => {
  const t1 = performance.now();
  const text = JSON.stringify(r);
  const t2 = performance.now();
  JSON.parse(text);
  done({ trip: t1 - t0, parse: performance.now() - t2, bytes: text.length });
}, () => done(null));
)JS";

// Before a keystroke: notes when the key reaches the page, when the rows
// first change and the frame after that change.
constexpr const char* kKeyProbe = R"JS(
const k = (window.__key = {});
const rows = document.querySelector('.rows');
document.getElementById('search').addEventListener('keydown', () => (k.key = performance.now()), { once: true, capture: true });
const seen = new MutationObserver(() => {
  seen.disconnect();
  k.rows = performance.now();
  requestAnimationFrame(() => setTimeout(() => (k.drawn = performance.now()), 0));
});
seen.observe(rows, { childList: true, subtree: true, characterData: true });
)JS";

// Waits until what the page changed last is drawn, then for the pause a
// typist leaves between two keys.
void settle(WebDriver& wd) {
  wd.run_async("const done = arguments[arguments.length - 1];"
               "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));");
}

Run one_run(const std::string& text) {
  Run r;
  zu::testing::TempDir dir("zupass-window-bench");
  const auto data = dir.path() / "data";
  if (!zu::create_private_dir(data) || !zu::write_file_atomic(data / "vault.zupass", text, zu::AtomicWriteOptions()))
    std::abort();
  {
    auto file = zu::pass::parse_vault_file(text);
    const auto t = Clock::now();
    (void)zu::pass::open_password_slot(file->vault_id, file->kdf, file->slots.password, kPassword);
    r.kdf = ms_since(t);
  }
  auto env = zu::test::zupass_env(session().env, data);
  zu::test::set_var(env, "ZUPASS_STARTUP_PROBE", "1");
  WebDriver wd(env, (dir.path() / "driver.log").string());
  auto t = Clock::now();
  if (wd.start(zu::testing::built_path(ZUPASS_PROGRAM), {"--automation"}) != "") std::abort();
  auto field = wd.find(input_labelled("Master password"));
  r.first_screen = ms_since(t);
  if (!field || wd.type(*field, kPassword) != "") std::abort();
  // The program's own start until the page's first call (its log's figure).
  const std::string started = zu::read_file(data / "startup-ms.txt", 64).value_or("?");
  auto unlock = wd.find("//button[@type='submit' and normalize-space()='Unlock']");
  t = Clock::now();
  wd.click(*unlock);
  auto row = wd.find("//div[@role='option']");
  r.unlock_rows = ms_since(t);
  if (!row) std::abort();
  wd.wait_until([&] { return wd.count("//div[@role='option']") > 1; });
  const auto list = wd.run_async(kListProbe);

  // One edit: the first row's name, saved.
  wd.click(*row);
  auto edit = wd.find(button_named("Edit"));
  if (!edit || wd.click(*edit) != "") std::abort();
  auto name = wd.find(input_labelled("Name"));
  if (!name || wd.type(*name, " x") != "") std::abort();
  auto save = wd.find("//button[@type='submit' and normalize-space()='Save']");
  t = Clock::now();
  wd.click(*save);
  wd.find("//*[normalize-space()='Saved']");
  r.saved = ms_since(t);
  // After the save the program announces the change and the page lists again.
  wd.wait_until([&] { return wd.count("//div[@role='option'][contains(., 'Site 0 bank x')]") == 1; });
  settle(wd);

  // Search keystrokes: "777" one character at a time.
  auto search = wd.find("//input[@id='search']");
  if (!search) std::abort();
  for (const char* key : {"7", "7", "7"}) {
    wd.script(kKeyProbe);
    t = Clock::now();
    wd.type(*search, key);
    zu::json::Value k;
    // WebDriver's figure: until it can see that the rows changed.
    wd.wait_until([&] {
      k = wd.run_async("arguments[arguments.length - 1](window.__key);");
      return number(k, "rows") >= 0;
    });
    r.keys_wd.push_back(ms_since(t));
    wd.wait_until([&] {
      k = wd.run_async("arguments[arguments.length - 1](window.__key);");
      return number(k, "drawn") >= 0;
    });
    r.keys.push_back(number(k, "drawn") - number(k, "key"));
    settle(wd);
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "program start to the page's first call %s ms; list round trip in the page %.0f ms (%.0f KiB, "
                "its parse alone %.0f ms)",
                started.c_str(), number(list, "trip"), number(list, "bytes") / 1024, number(list, "parse"));
  r.breakdown = line;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const bool tiny = zu::bench::tiny();
  const int items = tiny ? 500 : 10'000;
  const int runs = tiny ? 1 : 3;
  const std::string text = vault_text(items);
  std::printf("vault of %d logins, %zu bytes\n", items, text.size());
  std::vector<double> first, rows, kdf, saved, keys;
  for (int i = 0; i < runs; ++i) {
    Run r = one_run(text);
    std::printf("run %d: first screen %.0f ms, unlock to rows %.0f ms (KDF alone %.0f ms), edit to Saved %.0f ms, "
                "keystrokes %.0f/%.0f/%.0f ms in the page (%.0f/%.0f/%.0f ms as WebDriver sees them)\n  %s\n",
                i + 1, r.first_screen, r.unlock_rows, r.kdf, r.saved, r.keys[0], r.keys[1], r.keys[2], r.keys_wd[0],
                r.keys_wd[1], r.keys_wd[2], r.breakdown.c_str());
    first.push_back(r.first_screen);
    rows.push_back(r.unlock_rows);
    kdf.push_back(r.kdf);
    saved.push_back(r.saved);
    keys.insert(keys.end(), r.keys.begin(), r.keys.end());
  }
  std::printf("median: first screen %.0f ms (aim < 1000), unlock to rows %.0f ms beyond the KDF's %.0f ms (aim < 300), "
              "edit to Saved %.0f ms (aim < 150), keystroke %.0f ms (aim < 30)\n",
              median(first), median(rows) - median(kdf), median(kdf), median(saved), median(keys));
  return 0;
}
