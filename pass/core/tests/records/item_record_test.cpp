/*
 * Pins how a vault item is written as JSON and read back, including defaults, unknown members and
 * the wording of errors. Most cases parse a literal with read(), look at the fields, then check
 * the text from text_of(), since a member can be lost in either direction. Known members come out
 * in a fixed order and unknown ones sorted behind them, so whole texts or fragments can be
 * compared byte for byte. The last cases cover the login body on its own, the JSON value form of
 * an item and the layout of new ids.
 */
#include "zu/pass/records/item.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zu::pass {
namespace {

// Copies the text because the view would outlive the temporary it points into.
std::string text_of(const VaultItem& item) { return std::string(serialize_vault_item(item).view()); }

// On a refusal the failure is recorded with the text and the error, and a default item is returned
// so that the calling test can go on.
VaultItem read(std::string_view text) {
  auto item = parse_vault_item(text);
  EXPECT_TRUE(item.has_value()) << text << ": " << (item ? "" : item.error().text());
  return item ? std::move(*item) : VaultItem{};
}

// Unset optional parts (folderId, icon and the four bodies) are left out altogether, whereas empty
// lists, empty notes and zero times are still written.
TEST(VaultItemWrite, MinimalNoteHasEveryMemberInOrder) {
  VaultItem note;
  note.id = "n1";
  note.type = ItemType::Note;
  note.name = SecretString("N");
  EXPECT_EQ(text_of(note),
            R"({"id":"n1","type":"note","name":"N","favorite":false,"notes":"","fields":[],"passwordHistory":[],)"
            R"("created":0,"modified":0,"passwordChanged":0})");
}

// All four bodies are written although the type is login: the type does not choose among them.
// Only the quote, the backslash and control characters are escaped; the slash and é stay as they
// are. The times include a negative one and INT64_MAX, which must keep every digit.
TEST(VaultItemWrite, FullItemMemberOrderAndEscapes) {
  VaultItem item;
  item.id = "i";
  item.type = ItemType::Login;
  // The slash also ends the \x01 escape. A hex digit in its place would be taken into the same
  // escape.
  item.name = SecretString("a\"b\\c\n\x01/é");
  item.folder_id = "f";
  item.favorite = true;
  item.notes = SecretString("x");
  item.icon = "ic";
  item.login = LoginData{};
  item.login->uris.emplace_back("u");
  item.card = CardData{};
  item.identity = IdentityData{};
  item.wifi = WifiData{};
  item.fields.push_back({SecretString("k"), SecretString("v"), FieldKind::Hidden});
  item.password_history.push_back({SecretString("old"), -3});
  item.created = 1;
  item.modified = -2;
  item.password_changed = 9223372036854775807;
  EXPECT_EQ(text_of(item),
            R"({"id":"i","type":"login","name":"a\"b\\c\n\u0001/é","folderId":"f","favorite":true,"notes":"x",)"
            R"("icon":"ic","login":{"username":"","password":"","uris":["u"],"totp":""},)"
            R"("card":{"cardholder":"","number":"","expMonth":"","expYear":"","cvv":"","pin":""},)"
            R"("identity":{"title":"","firstName":"","middleName":"","lastName":"","email":"","phone":"",)"
            R"("company":"","address1":"","address2":"","city":"","state":"","postalCode":"","country":"",)"
            R"("birthday":"","documentNumber":"","taxId":""},)"
            R"("wifi":{"ssid":"","password":"","security":"WPA","hidden":false},)"
            R"("fields":[{"name":"k","value":"v","kind":"hidden"}],"passwordHistory":[{"password":"old","changed":-3}],)"
            R"("created":1,"modified":-2,"passwordChanged":9223372036854775807})");
}

// An unknown member that is null is kept and written again, unlike a known optional member, where
// null means absent.
TEST(VaultItemExtra, UnknownMembersComeBackSortedAfterOwnMembers) {
  const auto item = read(R"({"zz":1,"passkey":null,"id":"x","aa":[true,{"b":null}],"type":"note","name":"n"})");
  const auto text = text_of(item);
  EXPECT_TRUE(text.ends_with(R"("passwordChanged":0,"aa":[true,{"b":null}],"passkey":null,"zz":1})")) << text;
}

// 18446744073709551615 fits only an unsigned 64-bit integer and -9223372036854775808 is the lowest
// signed one, so passing either through a double would change its digits. 1.0 must keep its
// fraction in the text: written as 1 it would be read next time as an integer. The second write
// has to equal the first, which also covers g.
TEST(VaultItemExtra, FloatStaysFloatAndBigIntegersKeepTheirKind) {
  const auto item = read(
      R"({"id":"x","type":"note","name":"n","f":1.0,"g":2.5e-3,"u":18446744073709551615,"i":-9223372036854775808})");
  const auto text = text_of(item);
  EXPECT_NE(text.find(R"("f":1.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("u":18446744073709551615)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("i":-9223372036854775808)"), std::string::npos) << text;
  const auto again = read(text);
  EXPECT_TRUE(again.extra.at(SecretStdString("f")).is_number_float());
  EXPECT_EQ(text_of(again), text);
}

// Keys are matched with their case, so "Username" does not fill username but is kept as an unknown
// member of the body. Capitals sort before small letters, which puts Alpha and Username ahead of
// zeta.
TEST(VaultItemExtra, BodyKeysOfOtherCaseGoToBodyExtraAfterOwnKeys) {
  const auto item = read(R"({"id":"x","type":"login","name":"n","login":{"Username":"U","zeta":{},"Alpha":null}})");
  ASSERT_TRUE(item.login);
  EXPECT_TRUE(item.login->username.empty());
  const auto text = text_of(item);
  EXPECT_NE(text.find(R"("login":{"username":"","password":"","uris":[],"totp":"","Alpha":null,"Username":"U","zeta":{}})"),
            std::string::npos)
      << text;
}

// Null for an optional member means it is absent, but an empty object creates the body with its
// defaults. That is why wifi {} gives security "WPA", and why an explicit empty security must stay
// empty instead of falling back to the default.
TEST(VaultItemRead, DefaultsAndOptionalNulls) {
  const auto item = read(R"({"id":"x","type":"note","name":"n","folderId":null,"icon":null,"login":null,"wifi":{}})");
  EXPECT_FALSE(item.folder_id);
  EXPECT_FALSE(item.icon);
  EXPECT_FALSE(item.login);
  ASSERT_TRUE(item.wifi);
  EXPECT_EQ(item.wifi->security, "WPA");
  EXPECT_FALSE(item.wifi->hidden);
  const auto text = text_of(item);
  EXPECT_EQ(text.find("folderId"), std::string::npos);
  EXPECT_NE(text.find(R"("wifi":{"ssid":"","password":"","security":"WPA","hidden":false})"), std::string::npos);
  EXPECT_EQ(read(R"({"type":"wifi","name":"n","wifi":{"security":""}})").wifi->security, "");
}

// A body that does not match the item's type is data to be kept, not an error.
TEST(VaultItemRead, NoteWithLoginBodyKeepsIt) {
  const auto item = read(R"({"id":"x","type":"note","name":"n","login":{"username":"u"}})");
  ASSERT_TRUE(item.login);
  EXPECT_EQ(item.login->username, "u");
  EXPECT_NE(text_of(item).find(R"("login":{"username":"u")"), std::string::npos);
}

// The id is drawn anew on each read and not derived from the text, so two reads of the same text
// give items that are not equal.
TEST(VaultItemRead, MissingIdGetsAFreshOneEachTime) {
  const std::string text = R"({"type":"note","name":"n"})";
  const auto a = read(text), b = read(text);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
}

// Items are more lenient than the index, whose reader refuses a known member given twice.
TEST(VaultItemRead, RepeatedKeysLastWins) {
  const auto item = read(R"({"id":"x","type":"note","name":"first","name":"second","k":1,"k":2})");
  EXPECT_EQ(item.name, "second");
  EXPECT_EQ(item.extra.at(SecretStdString("k")), 2);
}

// Custom fields and history entries have no place for unknown members, so other and x are lost
// here, unlike those of the item or a body. A missing kind is read as Text and then written out
// explicitly.
TEST(VaultItemRead, CustomFieldAndHistoryDropUnknownMembers) {
  const auto item = read(
      R"({"id":"x","type":"custom","name":"n","fields":[{"name":"a","value":"b","other":1}],)"
      R"("passwordHistory":[{"password":"p","changed":5,"x":true}]})");
  ASSERT_EQ(item.fields.size(), 1u);
  EXPECT_EQ(item.fields[0].kind, FieldKind::Text);
  const auto text = text_of(item);
  EXPECT_NE(text.find(R"("fields":[{"name":"a","value":"b","kind":"text"}],"passwordHistory":[{"password":"p","changed":5}])"),
            std::string::npos)
      << text;
}

// One refused text and a piece its error message must contain, so the rest of the wording can
// change freely.
struct BadItem {
  const char* text;
  const char* message_part;
};

class VaultItemReadFails : public ::testing::TestWithParam<BadItem> {};

TEST_P(VaultItemReadFails, WithMessage) {
  const auto r = parse_vault_item(GetParam().text);
  // Has to stop the test here, because a result that holds an item has no error to look at below.
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_NE(r.error().message().find(GetParam().message_part), std::string::npos) << r.error().message();
}

// When both type and name are missing, type is the one reported. Null is refused for lists,
// strings and the other required kinds, though it is fine for folderId, icon and the bodies. Times
// must be spelled as integers, so 1.0 fails like 1.5, and 9223372036854775808 is one above the
// int64 maximum. A body of the wrong kind fails the read even on a note, which has no use for it.
INSTANTIATE_TEST_SUITE_P(
    Table, VaultItemReadFails,
    ::testing::Values(
        BadItem{R"({"id":"x","name":"n"})", "missing field `type`"},
        BadItem{R"({"id":"x"})", "missing field `type`"},
        BadItem{R"({"id":"x","type":"note"})", "missing field `name`"},
        BadItem{R"({"type":"Note","name":"n"})", "unknown variant"},
        BadItem{R"({"type":"note","name":null})", "expected a string"},
        BadItem{R"({"type":"note","name":"n","id":5})", "expected a string"},
        BadItem{R"({"type":"note","name":"n","fields":null})", "expected a sequence"},
        BadItem{R"({"type":"note","name":"n","passwordHistory":null})", "expected a sequence"},
        BadItem{R"({"type":"note","name":"n","fields":[{"name":"a","value":"b","kind":"secret"}]})", "kind"},
        BadItem{R"({"type":"note","name":"n","fields":[{"name":"a"}]})", "missing field `value`"},
        BadItem{R"({"type":"note","name":"n","fields":[{"value":"a"}]})", "missing field `name`"},
        BadItem{R"({"type":"note","name":"n","passwordHistory":[{"changed":1}]})", "missing field `password`"},
        BadItem{R"({"type":"note","name":"n","passwordHistory":[{"password":"p"}]})", "missing field `changed`"},
        BadItem{R"({"type":"note","name":"n","created":1.5})", "expected i64"},
        BadItem{R"({"type":"note","name":"n","created":1.0})", "expected i64"},
        BadItem{R"({"type":"note","name":"n","modified":9223372036854775808})", "expected i64"},
        BadItem{R"({"type":"note","name":"n","passwordChanged":"1"})", "expected i64"},
        BadItem{R"({"type":"note","name":"n","favorite":1})", "expected a boolean"},
        BadItem{R"({"type":"note","name":"n","login":[]})", "expected struct LoginData"},
        BadItem{R"({"type":"note","name":"n","card":"x"})", "expected struct CardData"},
        BadItem{R"({"type":"note","name":"n","identity":1})", "expected struct IdentityData"},
        BadItem{R"({"type":"note","name":"n","wifi":true})", "expected struct WifiData"},
        BadItem{R"({"type":"note","name":"n","login":{"username":null}})", "expected a string"},
        BadItem{R"({"type":"note","name":"n","card":{"expMonth":12}})", "expected a string"},
        BadItem{R"({"type":"note","name":"n","wifi":{"hidden":"yes"}})", "expected a boolean"},
        BadItem{R"({"type":"note","name":"n","login":{"uris":"https://a"}})", "expected a sequence"},
        BadItem{R"({"type":"note","name":"n","login":{"uris":["a",1]}})", "expected a string"},
        BadItem{R"([1,2])", "expected struct VaultItem"}));

TEST(LoginBodyRead, FirstWrongEntryInKeyOrderDecides) {
  // "password" sorts before "username": its fault is the one reported.
  json::SecretValue body = json::parse<json::SecretValue>(R"({"username":1,"password":null})").value();
  const auto r = deserialize_login_data(body);
  ASSERT_FALSE(r);
  // The message names the null. Reading in the order of the text would have met the integer in
  // username first.
  EXPECT_EQ(r.error().message(), "invalid type: null, expected a string");
}

// Empty addresses count as entries: they are neither filtered out nor merged when equal.
TEST(LoginBodyRead, UrisKeepEmptyEntries) {
  auto body = deserialize_login_data(json::parse<json::SecretValue>(R"({"uris":["",""]})").value());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->uris.size(), 2u);
  SecretString out;
  serialize_login_data(*body, out);
  EXPECT_EQ(out.view(), R"({"username":"","password":"","uris":["",""],"totp":""})");
}

// The two ways of writing an item must agree in content, including the unknown q inside the body
// and zz at the top. An unset folder is missing from the value too, not present as null. Reading
// the value back must give an equal item.
TEST(VaultItemValue, ValueTwinMatchesTextContent) {
  const auto item = read(
      R"({"id":"x","type":"login","name":"n","login":{"uris":["a"],"q":1},"fields":[{"name":"a","value":"b"}],"zz":2.5})");
  const auto value = serialize_vault_item_to_value(item);
  const auto reparsed = json::parse<json::SecretValue>(serialize_vault_item(item).view()).value();
  EXPECT_TRUE(json::same_value(value, reparsed));
  EXPECT_FALSE(value.contains("folderId"));
  const auto back = deserialize_vault_item(value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, item);
}

// 32 hex digits and 4 hyphens make 36 characters. Place 14 holds the version digit, and place 19
// holds the variant, whose top bits 10 leave only 8, 9, a or b.
TEST(NewUuid, Version4Layout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = new_uuid_v4_string();
    // Guards the fixed places read below, which would lie outside a shorter string.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  // With 122 random bits in each id, a repeat among 200 means a broken random source, not bad
  // luck.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zu::pass
