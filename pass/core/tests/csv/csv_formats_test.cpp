/*
 * Checks how the import recognises the program that wrote a CSV file and turns one row of it into
 * a vault item. A header row is normalized and matched against known column sets; the format found
 * then selects how a row's cells become name, login, notes, times and folder. The Sheet helper
 * runs these steps on a short text, and the tests map single rows by index. Folder state is shared
 * by the rows of one Sheet, so the folder list depends on which rows were mapped, and in what
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu/pass/csv/formats.hpp"
#include "zu/pass/csv/reader.hpp"

namespace zu::pass {
namespace {

// A fixed time in milliseconds, given to the mappings in place of a clock, so that a time the row
// does not supply can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'000'000;

std::vector<std::string> header_of(std::string_view line) {
  return normalize_csv_headers(parse_csv_rows(line).row(0));
}

// The order of the checks matters because column sets overlap: login_password with x_zupass is the
// own export even when login_username is there too, and only without x_zupass is it Bitwarden. A
// lone title,url,username,password stays generic; one more column such as archived or otpauth
// makes it 1Password.
TEST(DetectCsvColumns, SignaturesInOrder) {
  struct Case {
    const char* header;
    ImportFormat format;
  };
  const Case cases[] = {
      {"login_password,login_username,x_zupass", ImportFormat::OwnExport},
      {"login_password,x_zupass", ImportFormat::OwnExport},
      {"login_password,login_username", ImportFormat::Bitwarden},
      {"url,username,password,httprealm,formactionorigin", ImportFormat::Firefox},
      {"httpRealm,URL,Username,Password", ImportFormat::Firefox},
      {"url,username,password,totp,extra,name,grouping,fav", ImportFormat::LastPass},
      {"url,username,password,extra,name", ImportFormat::Chrome},
      {"type,name,url,email,username,password,note,totp,createTime,modifyTime,vault", ImportFormat::ProtonPass},
      {"Group,Title,Username,Password,URL,Notes,TOTP", ImportFormat::KeePassXC},
      {"Account,Login Name,Password,Web Site,Comments", ImportFormat::KeePass2},
      {"title,url,username,password", ImportFormat::GenericCsv},
      {"title,url,username,password,archived", ImportFormat::OnePassword},
      {"Title,Url,Username,Password,OTPAuth,Favorite", ImportFormat::OnePassword},
      {"title,website,username,password", ImportFormat::OnePassword},
      {"name,url,username,password,note", ImportFormat::Chrome},
      {"nombre;usuario;contraseña;url", ImportFormat::GenericCsv},
      {",,", ImportFormat::GenericCsv},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_csv_columns(header_of(c.header)), c.format) << c.header;
  // A header without columns must give a format rather than fail.
  EXPECT_EQ(detect_csv_columns(std::vector<std::string>{}), ImportFormat::GenericCsv);
  // Names are trimmed and lower-cased again by the detector itself.
  EXPECT_EQ(detect_csv_columns(std::vector<std::string>{" LOGIN_PASSWORD", "X_Zupass "}), ImportFormat::OwnExport);
}

TEST(ImportFormatLabel, Texts) {
  EXPECT_EQ(import_format_label(ImportFormat::OwnExport), "Zu Pass");
  EXPECT_EQ(import_format_label(ImportFormat::Chrome), "Chrome / Google Password Manager");
  EXPECT_EQ(import_format_label(ImportFormat::KeePass2), "KeePass 2");
  EXPECT_EQ(import_format_label(ImportFormat::OnePassword), "1Password");
  EXPECT_EQ(import_format_label(ImportFormat::ProtonPass), "Proton Pass");
  EXPECT_EQ(import_format_label(ImportFormat::GenericCsv), "CSV");
  // The numeric values are pinned as well as the labels; dump() in csv_import_test.cpp writes the
  // number into the text it hashes, so renumbering would change those digests.
  EXPECT_EQ(static_cast<int>(ImportFormat::GenericCsv), 9);
  EXPECT_EQ(static_cast<int>(ImportFormat::Firefox), 7);
}

TEST(BuildImportedLogin, NamesAndAddresses) {
  const VaultItem a =
      build_imported_login("  ", "user", "pw", "https://www.example.com/login, https://b.org", " otp ", " n ",
                           std::string("f"), kNow);
  EXPECT_EQ(a.type, ItemType::Login);
  EXPECT_EQ(a.name, "example.com");
  ASSERT_TRUE(a.login);
  ASSERT_EQ(a.login->uris.size(), 2u);
  EXPECT_EQ(a.login->uris[0], "https://www.example.com/login");
  EXPECT_EQ(a.login->totp, "otp");
  EXPECT_EQ(a.notes, " n ");
  EXPECT_EQ(a.folder_id, "f");
  EXPECT_EQ(a.created, kNow);
  EXPECT_EQ(a.modified, kNow);
  EXPECT_EQ(a.password_changed, kNow);

  // With neither name nor address, the trimmed username becomes the name, though the username
  // itself stays " user ". An empty password leaves password_changed at 0 instead of the import
  // time.
  const VaultItem b = build_imported_login("", " user ", "", "", "", "", std::nullopt, kNow);
  EXPECT_EQ(b.name, "user");
  EXPECT_EQ(b.login->username, " user ");
  EXPECT_EQ(b.password_changed, 0);

  const VaultItem c = build_imported_login(" Given ", "", "", "no host here", "", "", std::nullopt, kNow);
  EXPECT_EQ(c.name, "Given");
}

// One parsed text with what its rows need for mapping: header lookup, detected format and the
// folders met so far.
struct Sheet {
  CsvTable table;
  HeaderLookup headers;
  ImportFolderState folders;
  ImportFormat format;
  // The table must be parsed first, since the lookup and the format both come from its row 0.
  explicit Sheet(std::string_view text) : table(parse_csv_rows(text)) {
    const auto names = normalize_csv_headers(table.row(0));
    headers = build_header_lookup(names);
    format = detect_csv_columns(names);
  }
  // Row 0 is the header, so data starts at 1. Each call may add to the folders, and an empty
  // result means the row is skipped.
  std::optional<VaultItem> map(std::size_t r) {
    return map_foreign_row(format, RowContext{headers, table.row(r)}, folders, kNow);
  }
};

// The quoted url cell holds two addresses; the empty name is filled from the first, giving a.com.
TEST(ForeignRows, Chrome) {
  Sheet s("name,url,username,password,note\n,\"https://www.a.com/x,https://b.com\",u,p,hello\n");
  ASSERT_EQ(s.format, ImportFormat::Chrome);
  const auto item = s.map(1);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "a.com");
  EXPECT_EQ(item->login->uris.size(), 2u);
  EXPECT_EQ(item->notes, "hello");
  EXPECT_FALSE(item->folder_id);
}

TEST(ForeignRows, FirefoxNamedAfterHost) {
  Sheet s("url,username,password,httpRealm\nhttps://www.mozilla.org:443/a,u,p,realm\nnot a url,u,p,\n");
  ASSERT_EQ(s.format, ImportFormat::Firefox);
  EXPECT_EQ(s.map(1)->name, "mozilla.org");
  EXPECT_EQ(s.map(2)->name, "not a url");
}

TEST(ForeignRows, LastPassNotesLoginsFavourites) {
  Sheet s("url,username,password,totp,extra,name,grouping,fav\n"
          "http://sn,,,,secret note,Note A,Personal,1\n"
          "HTTP://SN,u,p,,ex,Site,Root/Work,true\n");
  ASSERT_EQ(s.format, ImportFormat::LastPass);
  const auto note = s.map(1);
  EXPECT_EQ(note->type, ItemType::Note);
  EXPECT_EQ(note->notes, "secret note");
  EXPECT_TRUE(note->favorite);
  EXPECT_EQ(note->created, kNow);
  EXPECT_EQ(note->password_changed, 0);
  EXPECT_FALSE(note->login);
  const auto login = s.map(2);
  EXPECT_EQ(login->type, ItemType::Login);
  EXPECT_EQ(login->login->uris.at(0), "HTTP://SN");
  EXPECT_FALSE(login->favorite);
  ASSERT_EQ(s.folders.folders.size(), 2u);
  EXPECT_EQ(s.folders.folders[1].name, "Work");
}

// Times are seconds and are multiplied by 1000, so 1700000500 becomes 1700000500000; an empty
// modifyTime falls back to the import time. The type is matched without regard to case but not
// trimmed, so " login" gives a note, and an empty type gives a login.
TEST(ForeignRows, ProtonPassTypesTimesAndEmail) {
  Sheet s("type,name,url,email,username,password,note,totp,createTime,modifyTime,vault\n"
          "creditCard,Visa,,,,,card note,,1700000000,,Personal\n"
          "Login,Mail,https://m.com,me@x.com,,pw,,,1700000000,1700000500,Personal\n"
          "login,Other,,me@x.com,someone,pw,,,,,Work\n"
          " login,Spaced,,,,,n,,,,\n"
          ",Empty,,,u,,,,,,\n");
  ASSERT_EQ(s.format, ImportFormat::ProtonPass);
  const auto card = s.map(1);
  EXPECT_EQ(card->type, ItemType::Note);
  EXPECT_EQ(card->name, "Visa");
  EXPECT_EQ(card->notes, "card note");
  EXPECT_EQ(card->created, 1700000000000);
  EXPECT_EQ(card->modified, kNow);
  const auto mail = s.map(2);
  EXPECT_EQ(mail->type, ItemType::Login);
  // The email stands in for an empty username and is then not repeated as a field. In the next row
  // both are filled, so the email is kept as a custom field.
  EXPECT_EQ(mail->login->username, "me@x.com");
  EXPECT_TRUE(mail->fields.empty());
  EXPECT_EQ(mail->modified, 1700000500000);
  // A row with a password takes its modified time as the time the password was changed.
  EXPECT_EQ(mail->password_changed, 1700000500000);
  const auto other = s.map(3);
  ASSERT_EQ(other->fields.size(), 1u);
  EXPECT_EQ(other->fields[0], (CustomField{SecretString("Email"), SecretString("me@x.com"), FieldKind::Text}));
  EXPECT_EQ(other->password_changed, kNow);
  EXPECT_EQ(s.map(4)->type, ItemType::Note);
  const auto empty_type = s.map(5);
  EXPECT_EQ(empty_type->type, ItemType::Login);
  EXPECT_EQ(empty_type->password_changed, 0);
  // Personal is named by two rows but listed once: folders are reused by name, and rows without a
  // vault add none.
  ASSERT_EQ(s.folders.folders.size(), 2u);
}

// Only the exact texts "1" and "true" make a favourite; "TRUE" and "yes" do not. The address may
// come from a website column instead of url.
TEST(ForeignRows, OnePasswordFavourites) {
  Sheet s("title,url,username,password,otpauth,favorite,archived\n"
          "a,,u,p,otpauth://x,1,\nb,,u,p,,true,\nc,,u,p,,TRUE,\nd,,u,p,,yes,1\n");
  ASSERT_EQ(s.format, ImportFormat::OnePassword);
  EXPECT_TRUE(s.map(1)->favorite);
  EXPECT_EQ(s.map(1)->login->totp, "otpauth://x");
  EXPECT_TRUE(s.map(2)->favorite);
  EXPECT_FALSE(s.map(3)->favorite);
  EXPECT_FALSE(s.map(4)->favorite);
  Sheet w("title,website,username,password\nt,https://w.com,u,p\n");
  EXPECT_EQ(w.map(1)->login->uris.at(0), "https://w.com");
}

// The group Root itself means no folder, and Root/Email is stored as Email.
TEST(ForeignRows, KeePassXcAndKeePass2) {
  Sheet x("Group,Title,Username,Password,URL,Notes,TOTP\nRoot,a,u,p,,,\nRoot/Email,b,u,p,,n,t\n");
  EXPECT_FALSE(x.map(1)->folder_id);
  const auto b = x.map(2);
  ASSERT_EQ(x.folders.folders.size(), 1u);
  EXPECT_EQ(x.folders.folders[0].name, "Email");
  EXPECT_EQ(b->folder_id, x.folders.folders[0].id);
  EXPECT_EQ(b->login->totp, "t");
  Sheet k("Account,Login Name,Password,Web Site,Comments\nBank,me,pw,https://bank.com,c\n");
  const auto bank = k.map(1);
  EXPECT_EQ(bank->name, "Bank");
  EXPECT_EQ(bank->login->username, "me");
  EXPECT_EQ(bank->notes, "c");
}

// A row with only an address and a folder is skipped, and its folder X is not created. A username
// alone is enough to keep a row, and it then names the item.
TEST(ForeignRows, GenericSpanishAndSkips) {
  Sheet s("nombre;usuario;contraseña;url;carpeta\nBanco;yo;pw;https://b.es;Casa\n;;;https://only.url;X\n;solo;;;\n");
  ASSERT_EQ(s.format, ImportFormat::GenericCsv);
  const auto bank = s.map(1);
  ASSERT_TRUE(bank);
  EXPECT_EQ(bank->name, "Banco");
  EXPECT_EQ(bank->login->password, "pw");
  EXPECT_FALSE(s.map(2));  // folder cell not read for a row without secrets
  ASSERT_EQ(s.folders.folders.size(), 1u);
  const auto user = s.map(3);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "solo");
}

}  // namespace
}  // namespace zu::pass
