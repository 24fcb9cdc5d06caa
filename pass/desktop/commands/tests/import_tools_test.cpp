// CSV import and the tool commands through the dispatcher: folders matched by
// name, new folders placed after the others, repeated and colliding ids made
// fresh, the refusals in their order; the health report, the strength meter,
// card details, names from addresses and the addresses that may be opened.
#include <gtest/gtest.h>

#include "vault_fixture.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::pass {
namespace {

using test::CommandHarness;
namespace fs = std::filesystem;

// The rows built under this header must follow its column order. "A,,login,One,,,,,u,p1," splits
// into eleven values: folder A, type login, name One, username u, password p1, and the rest empty.
constexpr std::string_view kBitwardenHeader =
    "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\r\n";

// The CSV files sit in a temporary folder apart from the harness's data folder, so test input
// never mixes with the vault file.
struct Importer {
  CommandHarness h;
  testing::TempDir dir{"csv"};
  // Picking the path is part of writing it: the import commands answer "not_picked" for a path
  // that did not go through a pick.
  fs::path write(std::string_view name, std::string_view text) {
    fs::path p = dir / std::string(name);
    EXPECT_TRUE(write_file_atomic(p, text));
    EXPECT_TRUE(test::pick(h, "csv", p).resolved);
    return p;
  }
  test::Answer preview(const fs::path& p) { return h.call("import_preview", json::Value{{"path", p.string()}}); }
  test::Answer commit(const fs::path& p) { return h.call("import_commit", json::Value{{"path", p.string()}}); }
  // Takes session_mutex itself and needs an open vault, so callers fetch the folders first and
  // lock afterwards for their own look at the items.
  std::vector<FolderRecord> folders() {
    std::lock_guard lock(h.state->session_mutex);
    return sorted_folder_entries(h.state->session.vault->index);
  }
};

TEST(Import, FolderMatchedByNameIgnoringCase) {
  Importer im;
  test::open_new_vault(im.h);
  {
    // The inner block gives the lock back before any command is dispatched. call() blocks this
    // thread until the answer comes, so holding session_mutex across it would stall a command that
    // needs the session.
    std::lock_guard lock(im.h.state->session_mutex);
    // The fixed id "f-work" tells a reused folder from a new one, and the lower-case name differs
    // from the file's "Work" in case alone.
    save_folder(*im.h.state->session.vault, "f-work", "work", 0, now_unix_ms());
  }
  auto p = im.write("work.csv", std::string(kBitwardenHeader) + "Work,,login,Mail,,,,https://m.example,me,pw1,\r\n");
  // "folders" is 1 although the vault already has a match, so the preview counts folders named in
  // the file and not just those to be created.
  EXPECT_EQ(im.preview(p).value(),
            (json::Value{{"already", 0}, {"source", "Bitwarden"}, {"count", 1}, {"folders", 1}, {"skipped", 0}}));
  EXPECT_EQ(im.commit(p).text, "1");
  auto folders = im.folders();
  // Asserted rather than expected, as folders[0] below must exist.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].id, "f-work");
  std::lock_guard lock(im.h.state->session_mutex);
  for (const auto& [id, item] : im.h.state->session.vault->items) EXPECT_EQ(item.folder_id, "f-work");
}

// Three folders hold positions 0 to 2. The file names A, B and A again, so two folders are made,
// at 3 and 4, in the order they first appear.
TEST(Import, NewFoldersFollowTheOthersAndTwiceAddsTwice) {
  Importer im;
  test::open_new_vault(im.h);
  {
    std::lock_guard lock(im.h.state->session_mutex);
    for (int i = 0; i < 3; ++i)
      save_folder(*im.h.state->session.vault, "f" + std::to_string(i), "F" + std::to_string(i), i, now_unix_ms());
  }
  auto p = im.write("ab.csv", std::string(kBitwardenHeader) + "A,,login,One,,,,,u,p1,\r\nB,,login,Two,,,,,u,p2,\r\n" +
                                  "A,,login,Three,,,,,u,p3,\r\n");
  EXPECT_EQ(im.commit(p).text, "3");
  auto folders = im.folders();
  // Three folders from before plus A and B; the second A row joins the first one's folder.
  ASSERT_EQ(folders.size(), 5u);
  EXPECT_EQ(folders[3].entry.name, "A");
  EXPECT_EQ(folders[3].entry.pos, 3);
  EXPECT_EQ(folders[4].entry.name, "B");
  EXPECT_EQ(folders[4].entry.pos, 4);
  // A second import of the same file is flagged in its preview, and still
  // adds the rows when the user goes on.
  EXPECT_EQ(im.preview(p).value()["already"], 3);
  EXPECT_EQ(im.commit(p).text, "3");
  // Items double from 3 to 6, while the folder count below stays at 5 because A and B are now
  // matched by name.
  EXPECT_EQ(test::item_count(im.h), 6u);
  EXPECT_EQ(im.folders().size(), 5u);
  auto events = im.h.events();
  // One event for each commit; the preview between them adds none.
  EXPECT_EQ(std::count(events.begin(), events.end(), "vault-changed"), 2);
}

// An exported row matches an item that is still in the vault. Importing it must add a copy and
// leave the original's name and password alone.
TEST(Import, OwnExportTwiceGetsFreshIdsAndKeepsTheOriginals) {
  Importer im;
  test::open_new_vault(im.h);
  test::edit(im.h, test::login_item("b0000000-0000-4000-8000-000000000000", "Original", "first"), false);
  const fs::path out = im.dir / "own.csv";
  ASSERT_TRUE(test::pick(im.h, "save-csv", out).resolved);
  // The export asks for the vault password along with the path and answers with the number of rows
  // written, here 1.
  ASSERT_EQ(im.h.call("export_csv", json::Value{{"path", out.string()}, {"password", std::string(test::kPassword)}}).text,
            "1");
  // The same row twice in one file: both are added, under ids of their own.
  std::string text = test::file_bytes(out);
  // The 2 steps over the line break itself, so header_end is the start of the first data row.
  // Appending from there repeats the row without a second header.
  const auto header_end = text.find("\r\n") + 2;
  text += text.substr(header_end);
  auto p = im.write("own2.csv", text);
  EXPECT_EQ(im.preview(p).value()["source"], "Zu Pass");
  EXPECT_EQ(im.commit(p).text, "2");
  // The original plus the two imported copies.
  EXPECT_EQ(test::item_count(im.h), 3u);
  std::lock_guard lock(im.h.state->session_mutex);
  // Looking up by the old id shows that neither copy took it over.
  const auto* original = find_vault_item(*im.h.state->session.vault, "b0000000-0000-4000-8000-000000000000");
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(original->name.view(), "Original");
  EXPECT_EQ(original->login->password.view(), "first");
}

// The harness starts without a vault, so everything before open_new_vault runs locked. That shows
// which refusal wins when several apply.
TEST(Import, RefusalsInTheirOrder) {
  Importer im;
  auto empty = im.write("empty.csv", "");
  auto header_only = im.write("header.csv", kBitwardenHeader);
  const fs::path missing = im.dir / "missing.csv";
  // Picked but never written, so the refusal comes from reading the file and not from the pick
  // check.
  ASSERT_TRUE(test::pick(im.h, "csv", missing).resolved);
  // Locked: the file is read and analysed first.
  EXPECT_EQ(im.commit(missing).text, "read_failed");
  EXPECT_EQ(im.preview(missing).text, "read_failed");
  EXPECT_EQ(im.commit(empty).text, "empty");
  EXPECT_EQ(im.preview(empty).text, "empty");
  // A header alone passes the analysis, so the commit gets as far as the vault and finds it
  // locked. The preview below answers without one.
  EXPECT_EQ(im.commit(header_only).text, "locked");
  EXPECT_EQ(im.preview(header_only).value()["count"], 0);
  test::open_new_vault(im.h);
  EXPECT_EQ(im.commit(header_only).text, "0");
  // This file does not exist either; "not_picked" instead of "read_failed" shows that the pick is
  // checked before the disk is touched.
  EXPECT_EQ(im.h.call("import_preview", json::Value{{"path", (im.dir / "other.csv").string()}}).text, "not_picked");
}

// A file that gives nothing to import says why in its preview, and what it
// would have made of it is never stored: a binary file or one whose quote is
// never closed is refused by both commands; one whose columns cannot be read
// adds nothing.
TEST(Import, ABadFileSaysWhyAndStoresNothing) {
  std::string binary = "\x89PNG\r\n\x1a\n";
  // 73 is odd, so the steps visit each byte value once per 256 rounds (11, 84, 157 and so on), and
  // 512 rounds give each value twice, zero included.
  for (int i = 0; i < 512; ++i) binary += static_cast<char>((i * 73 + 11) % 256);
  struct Case {
    const char* name;
    std::string text;
    const char* problem;  // the preview's "problem" as JSON, "" for none, or the refusal
    const char* commit;   // what import_commit answers
  };
  const Case cases[] = {
      {"tabs.csv", "name\tusername\tpassword\nGitHub\tocto\tpw\n",
       R"({"columns":1,"delimiter":",","reason":"no_columns"})", "0"},
      {"pipes.csv", "name|user|password\nGitHub|octo|pw\n", R"({"columns":1,"delimiter":",","reason":"no_columns"})",
       "0"},
      {"unclosed.csv", "name,username,password\nGitHub,octo,pw\n\"Bank,jane,pw2\nMail,me,pw3\n",
       R"({"line":3,"reason":"unclosed_quote"})", "unclosed_quote"},
      {"unclosed-later.csv", "name,username,password\n\"Two\nlines\",octo,pw\nBank,\"jane,pw2\n",
       R"({"line":4,"reason":"unclosed_quote"})", "unclosed_quote"},
      {"header.csv", "name,username,password\n", R"({"reason":"no_rows"})", "0"},
      {"blank-rows.csv", "name,username,password\n,,\n;;\n", R"({"reason":"no_items"})", "0"},
      {"image.png", binary, "not_text", "not_text"},
      {"csv-then-binary.csv", "name,username,password\n" + binary, "not_text", "not_text"},
      {"utf16.csv", std::string("\xFF\xFEn\0a\0m\0e\0,\0p\0w\0\n\0", 18), "not_text", "not_text"},
      {"latin1.csv", "name,username,password\nCaf\xE9,me,pw\n", "not_text", "not_text"},
      {"good.csv", "\xEF\xBB\xBFname;username;password\nGitHub;octo;pw\n", "", "1"},
  };
  Importer im;
  test::open_new_vault(im.h);
  // Follows the items expected so far, as the cases share one vault. A case that wrongly stored
  // something would fail at its own check.
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = im.write(c.name, c.text);
    const test::Answer preview = im.preview(p);
    // The first character picks the form: "{" is a problem inside a resolved preview, an empty
    // text means no problem, and anything else is a rejection.
    if (std::string_view(c.problem).starts_with("{")) {
      ASSERT_TRUE(preview.resolved) << preview.text;
      // Compared as parsed JSON, so spacing and key order in the table do not matter.
      EXPECT_EQ(preview.value()["problem"], json::parse(c.problem).value());
    } else if (*c.problem == '\0') {
      ASSERT_TRUE(preview.resolved) << preview.text;
      EXPECT_FALSE(preview.value().contains("problem")) << preview.text;
    } else {
      EXPECT_EQ(preview.text, c.problem);
    }
    // The commit runs even after a preview that reported a problem. Unreadable columns or missing
    // rows then resolve with "0", while a refused file gives the same rejection again.
    EXPECT_EQ(im.commit(p).text, c.commit);
    if (std::string_view(c.commit) == "1") ++stored;
    EXPECT_EQ(test::item_count(im.h), stored);
  }
}

// A vault of the given items, opened in a harness.
struct ToolVault {
  CommandHarness h;
  ToolVault() { test::open_new_vault(h); }
  // Puts the item straight into the vault, past the commands, so a test can choose the password's
  // change time. The default 0 does not count as old.
  void add(VaultItem item, std::int64_t changed = 0) {
    item.password_changed = changed;
    std::lock_guard lock(h.state->session_mutex);
    put_vault_item(*h.state->session.vault, std::move(item), now_unix_ms());
  }
  json::Value health() { return h.call("health").value(); }
};

// The wifi part is optional and must be created by emplace before its members are set.
VaultItem wifi_item(std::string id, std::string password) {
  VaultItem item;
  item.id = std::move(id);
  item.type = ItemType::Wifi;
  item.name = SecretString("Home");
  item.wifi.emplace();
  item.wifi->ssid = SecretString("net");
  item.wifi->password = SecretString(password);
  return item;
}

// Four items go in but three are analysed: the note has no password. The wifi password is compared
// with the logins, so all three form one reused group, and the score is (3 - 3) * 100 / 3 = 0.
TEST(Health, ReusedWeakAndScore) {
  ToolVault v;
  v.add(test::login_item("1", "a", "password"));
  v.add(test::login_item("2", "b", "password"));
  v.add(wifi_item("3", "password"));
  VaultItem note;
  note.id = "4";
  note.type = ItemType::Note;
  v.add(note);
  auto r = v.health();
  EXPECT_EQ(r["analysed"], 3);
  EXPECT_EQ(r["weak"], (json::Value{"1", "2", "3"}));
  EXPECT_EQ(r["reused"], (json::Value{json::Value{"1", "2", "3"}}));
  EXPECT_EQ(r["score"], 0);
}

TEST(Health, OldInsecureAndScoreCountsEachItemOnce) {
  ToolVault v;
  const std::int64_t now = now_unix_ms();
  // Each use adds its own digit, which keeps the passwords strong without making them equal, so
  // "reused" stays empty.
  const std::string strong = "vq7#Lz!p2Rw9@xT4mKe8";
  v.add(test::login_item("1", "weak", "abc"));
  // 31,536,000,000 ms is 365 days. This item is one minute past that age and counts as old; the
  // next one is one minute short and does not.
  v.add(test::login_item("2", "old", strong + "2"), now - 31'536'000'000 - 60'000);
  v.add(test::login_item("3", "fine", strong + "3"), now - 31'536'000'000 + 60'000);
  auto insecure = test::login_item("4", "insecure", strong + "4");
  // Outer spaces and upper case must not hide a plain http address.
  insecure.login->uris = {SecretString("  HTTP://Example.COM  ")};
  v.add(insecure);
  // Without a password this login stays out of "analysed", which is 5 of 6 items, yet its address
  // is still reported.
  auto empty_pw = test::login_item("5", "nopw", "");
  empty_pw.login->uris = {SecretString("http://a.example")};
  v.add(empty_pw);
  auto https = test::login_item("6", "https", strong + "6");
  https.login->uris = {SecretString("https://a.example")};
  v.add(https);
  auto r = v.health();
  EXPECT_EQ(r["analysed"], 5);
  EXPECT_EQ(r["weak"], (json::Value{"1"}));
  EXPECT_EQ(r["old"], (json::Value{"2"}));
  EXPECT_EQ(r["insecureUrls"], (json::Value{"4", "5"}));
  EXPECT_TRUE(r["reused"].empty());
  // Four items appear in the lists above, but only two are taken off, so being listed does not
  // always lower the score.
  EXPECT_EQ(r["score"], 60);  // (5 - 2) * 100 / 5

  CommandHarness locked;
  EXPECT_EQ(locked.call("health").text, "locked");
  // With nothing analysed the score formula would divide by zero; an empty vault answers 100 and
  // empty lists instead.
  ToolVault empty;
  EXPECT_EQ(empty.health(), (json::Value{{"analysed", 0}, {"weak", json::Value::array()}, {"reused", json::Value::array()},
                                         {"old", json::Value::array()}, {"insecureUrls", json::Value::array()},
                                         {"score", 100}}));
}

// No vault is opened here: these commands work on their arguments alone and must not answer
// "locked".
TEST(Tools, StrengthCardAndName) {
  CommandHarness h;
  auto s = h.call("password_strength", json::Value{{"password", ""}, {"inputs", json::Value::array()}}).value();
  EXPECT_EQ(s["score"], 0);
  EXPECT_EQ(s["guessesLog10"].get<double>(), 0.0);
  // 16 mixed characters and 134 times "a" make 150. The equal answers below show that what follows
  // the first 100 characters has no effect.
  const std::string long_pw = "Xq9!vL2#pR7@mZ4$" + std::string(134, 'a');
  auto full = h.call("password_strength", json::Value{{"password", long_pw}, {"inputs", json::Value::array()}}).value();
  auto cut = h.call("password_strength", json::Value{{"password", long_pw.substr(0, 100)}, {"inputs", json::Value::array()}})
                 .value();
  EXPECT_EQ(full, cut);
  // A missing "inputs" is rejected, not taken as an empty list.
  EXPECT_EQ(h.call("password_strength", json::Value{{"password", "x"}}).resolved, false);

  // The Luhn sum is 8 for the doubled 4, 14 for the seven doubled ones and 8 for the other ones:
  // 30, a multiple of 10.
  EXPECT_EQ(h.call("card_info", json::Value{{"number", "4111 1111 1111 1111"}}).value(),
            (json::Value{{"brand", "Visa"}, {"luhn", true}, {"formatted", "4111 1111 1111 1111"}}));
  EXPECT_EQ(h.call("card_info", json::Value{{"number", "12"}}).value()["brand"], "");
  EXPECT_EQ(h.call("suggest_name", json::Value{{"url", "https://mail.google.com/x"}}).value(), "Google");
}

TEST(Tools, OpenUrlOnlyWebAddresses) {
  CommandHarness h;
  std::vector<std::string> opened;
  // The opener is set outside the harness and holds a reference to the local vector, so it must be
  // replaced before this test returns.
  set_url_opener([&](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  });
  EXPECT_EQ(h.call("open_url", json::Value{{"url", " example.com "}}).text, "null");
  EXPECT_EQ(h.call("open_url", json::Value{{"url", "http://a.example/x"}}).text, "null");
  for (const char* bad : {"ftp://a.example", "androidapp://com.x", "HTTPS://A.EXAMPLE", ""})
    EXPECT_EQ(h.call("open_url", json::Value{{"url", bad}}).text, "bad_url") << bad;
  // Without "://" the text is taken as a host: it can only ever open as https.
  EXPECT_EQ(h.call("open_url", json::Value{{"url", "javascript:alert(1)"}}).text, "null");
  // The exact list also proves that no refused address reached the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com", "http://a.example/x", "https://javascript:alert(1)"}));
  // A failing opener's own text becomes the rejection.
  set_url_opener([](const std::string&) -> Status { return fail("no handler"); });
  EXPECT_EQ(h.call("open_url", json::Value{{"url", "https://a.example"}}).text, "no handler");
  // Drops the test's opener so that later tests in the process do not run it.
  set_url_opener({});
}

}  // namespace
}  // namespace zu::pass
