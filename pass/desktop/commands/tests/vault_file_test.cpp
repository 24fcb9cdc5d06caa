// Other vault files, backups and dialogs through the dispatcher: opening a
// file to replace or merge, verifying a backup, both backup formats, the CSV
// export's password and file mode, and what each dialog kind shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vault_fixture.hpp"
#include "zu/pass/commands/dialogs.hpp"
#include "zu/pass/csv/export.hpp"
#include "zu/pass/vault/folder.hpp"

namespace zu::pass {
namespace {

using test::CommandHarness;
namespace fs = std::filesystem;

// A second computer's vault with `items` items, saved as a file to open.
struct OtherVault {
  CommandHarness h;
  std::string recovery;
  fs::path file;
  explicit OtherVault(int items, std::string_view prefix = "70000000") {
    recovery = test::open_new_vault(h);
    for (int i = 0; i < items; ++i) {
      char id[40];
      // With the default prefix, item 2 gets the id 70000000-0000-4000-8000-000000000002, whose 36
      // characters fit in id. A prefix must hold at least eight characters, since %.8s reads
      // straight from data().
      std::snprintf(id, sizeof id, "%.8s-0000-4000-8000-%012d", prefix.data(), i);
      // No change notice is sent, but save stays on, so each added item is already in the file
      // when a test opens it.
      test::edit(h, test::login_item(id, "other"), false);
    }
    file = h.dir / "vault.zupass";
  }
};

// Adds the path to its own copy of the arguments and nests them under "args". The path must come
// from an earlier pick in the same harness, or the answer is "not_picked".
test::Answer open_file(CommandHarness& h, const fs::path& path, json::Value args) {
  args["path"] = path.string();
  return h.call("open_vault_file", json::Value{{"args", std::move(args)}});
}

TEST(OpenVaultFile, ReplaceMergeAndRefusals) {
  OtherVault other(3);
  CommandHarness h;
  // One pick covers the six opens below; the path stays accepted across locking and replacing.
  ASSERT_TRUE(test::pick(h, "vault", other.file).resolved);

  // Not open, no vault here: the file is adopted whatever the mode.
  auto adopted = open_file(h, other.file, {{"password", std::string(test::kPassword)}, {"mode", "merge"}});
  // merged is false although the mode was "merge", because there was no vault here to merge into.
  EXPECT_EQ(adopted.text, R"({"items":3,"merged":false})");
  EXPECT_TRUE(fs::exists(h.dir / "vault.zupass"));
  auto ev = h.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "unlocked"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "vault-changed"), ev.end());

  // Open with two more items of its own; a merge of the same file adds nothing.
  test::edit(h, test::login_item("80000000-0000-4000-8000-000000000000", "mine"), false);
  EXPECT_EQ(open_file(h, other.file, {{"password", std::string(test::kPassword)}, {"mode", "merge"}}).text,
            R"({"items":0,"merged":true})");
  EXPECT_EQ(test::item_count(h), 4u);

  // Locked with a vault file here: only "replace" may take its place.
  h.call("lock");
  // The password is the right one for the file, so the refusal comes from the vault already here;
  // leaving out the mode does not count as "replace" while locked.
  EXPECT_EQ(open_file(h, other.file, {{"password", std::string(test::kPassword)}}).text, "vault_exists");
  EXPECT_EQ(open_file(h, other.file, {{"password", std::string(test::kPassword)}, {"mode", "merge"}}).text,
            "vault_exists");
  // The recovery key: replace, and a new password is asked for.
  auto by_key = open_file(h, other.file, {{"recoveryKey", other.recovery}, {"mode", "replace"}});
  EXPECT_EQ(by_key.text, R"({"items":3,"merged":false})");
  EXPECT_TRUE(h.call("app_info").value()["mustChangePassword"].get<bool>());
  // Open and no mode: replace, which clears the forced change.
  EXPECT_EQ(open_file(h, other.file, {{"password", std::string(test::kPassword)}}).text,
            R"({"items":3,"merged":false})");
  EXPECT_FALSE(h.call("app_info").value()["mustChangePassword"].get<bool>());
}

// Runs a table of unusable files and wrong credentials through open_vault_file and verify_backup,
// then checks that the refusals left no vault open and sent no event. The newer and altered files
// come from a valid one with a single change, so the expected error can be pinned to that change.
TEST(OpenVaultFile, FileRefusals) {
  testing::TempDir dir("files");
  OtherVault other(1);
  CommandHarness h;
  const fs::path newer = dir / "newer.zupass", plain = dir / "plain.zupass", missing = dir / "missing.zupass",
                 altered = dir / "altered.zupass";
  std::string text = test::file_bytes(other.file);
  auto value = json::parse(text).value();
  // Backups are written as version 1 or 2, so 3 stands for a later format. The two commands differ
  // here: opening reports newer_version, verifying reports not_a_vault.
  value["version"] = 3;
  ASSERT_TRUE(write_file_atomic(newer, json::write(value)));
  ASSERT_TRUE(write_file_atomic(plain, R"({"hello":"world"})"));
  value = json::parse(text).value();
  std::string ct = value["items"][0]["ct"].get<std::string>();
  // Swapping the first letter, A to B or anything else to A, keeps the length and guarantees a
  // difference. The password is still right, so the damage must show as "corrupted" and not as
  // "wrong".
  ct[0] = ct[0] == 'A' ? 'B' : 'A';
  value["items"][0]["ct"] = ct;
  ASSERT_TRUE(write_file_atomic(altered, json::write(value)));

  struct Case {
    fs::path path;
    json::Value args;
    const char* open;
    // Null skips verify_backup: that call passes a password, and the recovery-key case has none.
    const char* verify;
  };
  const std::string pw(test::kPassword);
  const Case cases[] = {
      {missing, {{"password", pw}}, "read_failed", "read_failed"},
      {dir.path(), {{"password", pw}}, "read_failed", "read_failed"},
      {newer, {{"password", pw}}, "newer_version", "not_a_vault"},
      {plain, {{"password", pw}}, "not_a_vault", "not_a_vault"},
      {other.file, {{"password", "wrong"}}, "wrong", "wrong"},
      {other.file, {{"recoveryKey", "AAAA-BBBB"}}, "bad_format", nullptr},
      {altered, {{"password", pw}}, "corrupted", "corrupted"},
  };
  for (const auto& c : cases) {
    // Every path is picked first, even the missing file and the folder; without that the answer
    // would be "not_picked" and the reason under test would not be reached.
    ASSERT_TRUE(test::pick(h, "vault", c.path).resolved);
    EXPECT_EQ(open_file(h, c.path, c.args).text, c.open) << c.path;
    if (c.verify) {
      auto v = h.call("verify_backup", json::Value{{"path", c.path.string()}, {"password", c.args.value("password", "")}});
      EXPECT_EQ(v.text, c.verify) << c.path;
    }
  }
  EXPECT_FALSE(h.state->vault_open());
  EXPECT_TRUE(h.events().empty());
  // A path no dialog handed out is never opened.
  EXPECT_EQ(open_file(h, other.h.dir / "vault.zupass.prev", {{"password", pw}}).text, "not_picked");
}

TEST(Backups, BothFormatsVerifyWithTheSameCount) {
  CommandHarness h;
  test::open_new_vault(h);
  for (int i = 0; i < 4; ++i)
    test::edit(h, test::login_item("90000000-0000-4000-8000-00000000000" + std::to_string(i), "b"), false);
  testing::TempDir out("out");
  for (bool legacy : {false, true}) {
    const fs::path path = out / (legacy ? "v1.zupass" : "v2.zupass");
    EXPECT_EQ(h.call("export_backup", json::Value{{"path", path.string()}, {"legacy", legacy}}).text, "not_picked");
    ASSERT_TRUE(test::pick(h, "save-vault", path).resolved);
    EXPECT_EQ(h.call("export_backup", json::Value{{"path", path.string()}, {"legacy", legacy}}).text, "null");
    auto file = parse_vault_file(test::file_bytes(path));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->version, legacy ? 1 : 2);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 07777 drops the file type bits and keeps the special and permission bits, so the backup must
    // be open to its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto count = h.call("verify_backup", json::Value{{"path", path.string()}, {"password", std::string(test::kPassword)}});
    EXPECT_EQ(count.text, "4") << legacy;
  }
  h.call("lock");
  EXPECT_EQ(h.call("export_backup", json::Value{{"path", (out / "v2.zupass").string()}, {"legacy", false}}).text,
            "locked");
}

TEST(CsvExport, PasswordFirstPrivateFileNoSymlinkFollowed) {
  CommandHarness h;
  test::open_new_vault(h);
  test::edit(h, test::login_item("a0000000-0000-4000-8000-000000000000", "Mail", "s3cret"), false);
  testing::TempDir out("out");
  const fs::path path = out / "export.csv";
  ASSERT_TRUE(test::pick(h, "save-csv", path).resolved);
  // The vault is open, yet the export asks for the password again; a wrong one must be refused
  // before the file is created.
  EXPECT_EQ(h.call("export_csv", json::Value{{"path", path.string()}, {"password", "wrong"}}).text, "wrong");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(h.call("export_csv", json::Value{{"path", path.string()}, {"password", std::string(test::kPassword)}}).text,
            "1");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string csv = test::file_bytes(path);
  EXPECT_TRUE(csv.starts_with("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password"));
  EXPECT_NE(csv.find("s3cret"), std::string::npos);

  // A symlink at the target is replaced, never written through.
  const fs::path victim = out / "victim.txt", link = out / "link.csv";
  ASSERT_TRUE(write_file_atomic(victim, "keep", AtomicWriteOptions{.mode = 0644, .temp = {}}));
  fs::create_symlink(victim, link);
  ASSERT_TRUE(test::pick(h, "save-csv", link).resolved);
  EXPECT_EQ(h.call("export_csv", json::Value{{"path", link.string()}, {"password", std::string(test::kPassword)}}).text,
            "1");
  EXPECT_EQ(test::file_bytes(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(link));

  // An empty vault writes the header row only.
  CommandHarness empty;
  test::open_new_vault(empty);
  const fs::path empty_path = out / "empty.csv";
  ASSERT_TRUE(test::pick(empty, "save-csv", empty_path).resolved);
  EXPECT_EQ(
      empty.call("export_csv", json::Value{{"path", empty_path.string()}, {"password", std::string(test::kPassword)}}).text,
      "0");
  EXPECT_EQ(test::file_bytes(empty_path), std::string(kCsvExportHeader) + "\r\n");
  empty.call("lock");
  // The password is wrong too, so "locked" shows that the state is checked before the password.
  EXPECT_EQ(empty.call("export_csv", json::Value{{"path", empty_path.string()}, {"password", "x"}}).text, "locked");
}

TEST(Pick, KindsAndTheirDialogs) {
  using M = PickDialog::Mode;
  // One request to pick and the dialog it must lead to; an empty dialog means the kind is unknown
  // and the runner must not be called.
  struct Case {
    const char* kind;
    std::optional<std::string> default_name;
    std::optional<std::string> title;  // the page's, in the user's language
    std::optional<PickDialog> dialog;
  };
  // The rows cover the fallbacks: a default name is dropped for "vault" but used for "save-vault",
  // an empty title gives the built-in one, and kinds are case-sensitive, so "Vault" opens nothing.
  const Case cases[] = {
      {"vault", "ignored", std::nullopt, PickDialog{M::Open, "Zu Pass", {"zupass", "zup"}, "", "Open vault file"}},
      {"csv", std::nullopt, std::nullopt, PickDialog{M::Open, "CSV", {"csv", "txt"}, "", "Import from CSV"}},
      {"csv", std::nullopt, "Importar desde CSV", PickDialog{M::Open, "CSV", {"csv", "txt"}, "", "Importar desde CSV"}},
      {"csv", std::nullopt, "", PickDialog{M::Open, "CSV", {"csv", "txt"}, "", "Import from CSV"}},
      {"folder", std::nullopt, std::nullopt, PickDialog{M::Folder, "", {}, "", "Choose folder"}},
      {"save-csv", std::nullopt, std::nullopt, PickDialog{M::Save, "CSV", {"csv"}, "zupass-export.csv", "Export to CSV"}},
      {"save-vault", std::nullopt, std::nullopt,
       PickDialog{M::Save, "Zu Pass", {"zupass"}, "ZuPass-backup.zupass", "Export encrypted backup"}},
      {"save-vault", "ZuPass-android-1.0-2026-12-16.zupass", "Exportar para la app antigua del móvil",
       PickDialog{M::Save, "Zu Pass", {"zupass"}, "ZuPass-android-1.0-2026-12-16.zupass",
                  "Exportar para la app antigua del móvil"}},
      {"Vault", std::nullopt, "x", std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  CommandHarness h;
  for (const auto& c : cases) {
    if (!c.title) {
      EXPECT_EQ(pick_dialog_for(c.kind, c.default_name), c.dialog) << c.kind;
    }
    std::optional<PickDialog> shown;
    // The runner writes into this pass's local variable, so it must be replaced before the next
    // pick, as the next pass or the line after the loop does. Its empty answer acts as a cancelled
    // dialog and gives "null", just as an unknown kind does; comparing shown tells the two apart.
    set_file_dialog_runner([&](const PickDialog& d) {
      shown = d;
      return std::optional<std::string>();
    });
    json::Value args{{"kind", c.kind}};
    if (c.default_name) args["defaultName"] = *c.default_name;
    if (c.title) args["title"] = *c.title;
    EXPECT_EQ(h.call("pick", args).text, "null") << c.kind;
    EXPECT_EQ(shown, c.dialog) << c.kind;
  }
  // A chosen path that is not UTF-8 comes back repaired.
  set_file_dialog_runner([](const PickDialog&) { return std::optional<std::string>("/tmp/a\xff" "b.csv"); });
  // The byte FF becomes U+FFFD, which is EF BF BD in UTF-8. The literals are split because the hex
  // escape would otherwise take in the b that follows.
  EXPECT_EQ(h.call("pick", json::Value{{"kind", "csv"}}).value(), "/tmp/a\xEF\xBF\xBD" "b.csv");
  // The runner is set without a harness, so it is cleared here to keep it from answering picks in
  // later tests.
  set_file_dialog_runner({});
}

}  // namespace
}  // namespace zu::pass
