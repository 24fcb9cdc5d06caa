// The front-end records: golden bytes of each reply's key order, the detail's
// masks, the field paths, and the readers of what the front end sends.
#include "zu/pass/commands/records.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "zu/pass/records/item.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/secrets.hpp"

namespace zu::pass {
namespace {

using json::Value;

// Held as a std::string so that the expected texts below can be joined with +, which two bare
// literals don't allow.
const std::string kBullet(kMask);

// Reads one item from JSON and reports a failed read without ending the test, since the ASSERT_
// macros need a function that returns void. The streamed error().text() is evaluated only when the
// check fails, so a good item never has its error asked for.
VaultItem item_from(std::string_view text) {
  auto item = parse_vault_item(text);
  EXPECT_TRUE(item) << item.error().text();
  return std::move(*item);
}

// A vault with the given items in place (no key needed by the readers).
UnlockedVault vault_with(std::vector<VaultItem> items) {
  UnlockedVault v;
  for (auto& i : items) {
    // The id is copied out before the item is moved, so the map key doesn't depend on when the
    // item's own strings are emptied.
    std::string id = i.id;
    v.items.emplace(id, std::move(i));
  }
  return v;
}

// Writes straight into the index, without any sealed record. Calling it again with the same id
// overwrites the name and position of that folder.
void add_folder(UnlockedVault& v, const std::string& id, const std::string& name, std::int64_t pos) {
  auto& f = v.index.folders[id];
  f.name = name;
  f.pos = pos;
}

// SECRETKEY and HANDLE are marker texts: the detail test searches its output for them to prove
// that neither value leaves the vault. The id is pasted in unescaped, so it must not hold quotes
// or backslashes.
std::string passkey_json(std::string_view id, int created) {
  return R"({"credentialId":")" + std::string(id) +
         R"(","rpId":"a.example","rpName":"A","userHandle":"HANDLE","userName":"u","userDisplayName":"U",)"
         R"("alg":-7,"key":"SECRETKEY","counter":0,"discoverable":true,"created":)" + std::to_string(created) + "}";
}

// At second 59 with a period of 30 this secret gives the code 287082, which several tests below
// expect. Changing it means changing those codes too.
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The reply keeps a fixed key order that is not alphabetical, so the whole text is compared. Two
// results are easy to miss: a conflictOf key holding null still makes "conflict" true, and a totp
// of three spaces leaves "hasTotp" false.
TEST(ItemList, GoldenBytesInDeclaredOrder) {
  UnlockedVault v = vault_with({
      item_from(R"({"id":"b","type":"note","name":"Zeta","favorite":true,"notes":"Some text",)"
                R"("created":5,"modified":6,"conflictOf":null,"icon":"star"})"),
      item_from(R"({"id":"a","type":"login","name":"Mail","folderId":"f1","login":{"username":"me",)"
                R"("password":"pw","uris":["https://mail.example.com"],"totp":"   "},"created":1,"modified":2})"),
  });
  // Folders are added out of order on purpose. Position counts before id: f0 has the lowest id but
  // position 1, so it comes last, while Home and Work share position 0 and come out in name order.
  add_folder(v, "f2", "Work", 0);
  add_folder(v, "f1", "Home", 0);
  add_folder(v, "f0", "Zed", 1);
  // The search text is lower-cased and joined with single spaces: name, subtitle, then the login's
  // username and address, then the notes. Mail has no notes, so its text ends in a space, and "me"
  // appears twice because the subtitle is the username.
  EXPECT_EQ(item_list_json(v),
            R"({"items":[)"
            R"({"id":"a","kind":"login","name":"Mail","subtitle":"me","folderId":"f1","favorite":false,)"
            R"("hasTotp":false,"conflict":false,"icon":null,"created":1,"modified":2,)"
            R"("search":"mail me me https://mail.example.com "},)"
            R"({"id":"b","kind":"note","name":"Zeta","subtitle":"Some text","folderId":null,"favorite":true,)"
            R"("hasTotp":false,"conflict":true,"icon":"star","created":5,"modified":6,"search":"zeta some text some text"}],)"
            R"("folders":[{"id":"f1","name":"Home"},{"id":"f2","name":"Work"},{"id":"f0","name":"Zed"}]})");
  EXPECT_EQ(item_list_json(UnlockedVault{}), R"({"items":[],"folders":[]})");
}

// The list texts kept between lists follow every change: an edit, a new item,
// a deletion, a merge that replaces records, and the lock that wipes them.
TEST(ItemList, KeptTextsFollowEveryChange) {
  // A real vault is created here, unlike in the other tests, because texts are kept just for items
  // that have a sealed record, and put_vault_item makes those.
  auto created = create_vault_file("pw", new_kdf_params(8192, 1, 1), std::nullopt, "dev", "Dev", 1000);
  ASSERT_TRUE(created);
  UnlockedVault& v = *created;
  // Lists the same vault twice, first as a mutable object, where texts can be kept, then as a
  // const one, and demands equal bytes. A kept text that had gone stale would differ from the
  // second list. The mutable call has to come first so that the texts are in place for the size
  // checks that follow.
  const auto with_texts = [&] {
    const std::string kept = item_list_json(v);
    EXPECT_EQ(kept, item_list_json(std::as_const(v)));
    return kept;
  };
  put_vault_item(v, item_from(R"({"id":"a","type":"login","name":"Mail","login":{"username":"me"}})"), 2000);
  put_vault_item(v, item_from(R"({"id":"b","type":"note","name":"Zeta","notes":"first"})"), 2000);
  EXPECT_NE(with_texts().find(R"("search":"zeta first first")"), std::string::npos);
  EXPECT_EQ(v.item_texts.size(), 2u);

  // The edit is made on a copy and handed back through put_vault_item, so the record and its kept
  // text change together. Changing v.items directly would bypass that step.
  VaultItem b = v.items.at("b");
  b.name = SecretString("Ärger");
  b.notes = SecretString("second");
  put_vault_item(v, std::move(b), 3000);
  std::string list = with_texts();
  // Search text drops accents as well as case: "Ärger" becomes "arger". The notes appear twice,
  // once as the subtitle and once as themselves.
  EXPECT_NE(list.find(R"("search":"arger second second")"), std::string::npos);
  EXPECT_EQ(list.find("zeta"), std::string::npos);

  // One item is added and one deleted before the next list, so the count stays at 2 only if the
  // entry for "a" goes away and one for "0" arrives. The two spaces after "new" stand before an
  // empty subtitle and empty notes.
  put_vault_item(v, item_from(R"({"id":"0","type":"note","name":"New"})"), 4000);
  ASSERT_TRUE(delete_vault_item(v, "a", 5000));
  list = with_texts();
  EXPECT_EQ(list.find(R"("id":"a")"), std::string::npos);
  EXPECT_NE(list.find(R"("search":"new  ")"), std::string::npos);
  EXPECT_EQ(v.item_texts.size(), 2u);

  // An item put in place without a sealed record of its own is never kept.
  v.items.emplace("c", item_from(R"({"id":"c","type":"note","name":"Loose"})"));
  EXPECT_NE(with_texts().find(R"("search":"loose  ")"), std::string::npos);
  // This changes the item in place, with no put_vault_item call. The new name still shows at once
  // because nothing was kept for "c", and the count stays at 2 although the vault now holds three
  // items.
  v.items.at("c").name = SecretString("Changed");
  EXPECT_NE(with_texts().find(R"("search":"changed  ")"), std::string::npos);
  EXPECT_EQ(v.item_texts.size(), 2u);

  wipe_unlocked_vault(v);
  EXPECT_EQ(v.item_texts.size(), 0u);
}

// The flag asks whether there is text other than white space, not whether a code can be made from
// it, so "not a uri" counts. The first element spells out std::pair because the compiler deduces
// the list's type from it; the bare braces after it then convert.
TEST(ItemList, AnyOneTimeCodeTextCountsButWhiteSpaceDoesNot) {
  for (auto [totp, has] : {std::pair{"", false}, {" \t ", false}, {"not a uri", true}, {"JBSWY3DP", true}}) {
    VaultItem i = item_from(R"({"id":"a","type":"login","name":"x","login":{}})");
    i.login->totp = SecretString(totp);
    // The value is set on the parsed item rather than in the JSON text, so the tab needs no JSON
    // escaping.
    std::string out;
    append_item_summary(out, i);
    EXPECT_NE(out.find(has ? R"("hasTotp":true)" : R"("hasTotp":false)"), std::string::npos) << totp;
  }
}

// Unlike the list, the detail sorts its keys. An empty pin stays "", so the front end can tell
// unset from hidden, but a password in the history is masked even when empty. Hidden fields are
// masked and text fields shown, and the unknown key zExtra passes through.
TEST(ItemDetail, GoldenBytesSortedAndMasked) {
  UnlockedVault v = vault_with({item_from(
      R"({"id":"c1","type":"card","name":"Visa","card":{"cardholder":"Ann","number":"4111 1111 1111 1234",)"
      R"("expMonth":"08","expYear":"2027","cvv":"123","pin":""},"fields":[{"name":"n","value":"v","kind":"hidden"},)"
      R"({"name":"t","value":"shown","kind":"text"}],"passwordHistory":[{"password":"","changed":3}],)"
      R"("created":1,"modified":2,"passwordChanged":0,"zExtra":1})")});
  // modifiedOn takes two lookups: the index entry of the item gives the device id "dev-1", and the
  // device table turns that into "Laptop". Both entries must exist for a name to appear.
  v.index.items["c1"].d = "dev-1";
  v.index.devices["dev-1"].name = "Laptop";
  const auto& item = v.items.at("c1");
  EXPECT_EQ(json::write(item_detail_value(v, item)),
            R"({"card":{"cardholder":"Ann","cvv":")" + kBullet + R"(","expMonth":"08","expYear":"2027",)"
            R"("number":")" + kBullet + kBullet + kBullet + kBullet + R"( 1234","pin":""},"cardBrand":"Visa",)"
            R"("created":1,"favorite":false,"fields":[{"kind":"hidden","name":"n","value":")" + kBullet + R"("},)"
            R"({"kind":"text","name":"t","value":"shown"}],"id":"c1","modified":2,"modifiedOn":"Laptop",)"
            R"("name":"Visa","notes":"","passkeys":[],"passwordChanged":0,)"
            R"("passwordHistory":[{"changed":3,"password":")" + kBullet + R"("}],"strength":null,"type":"card","zExtra":1})");
}

// Each row puts one body into an item of type login, so the masks go by which body is present, not
// by the item's type. For card numbers the digits decide: "12" has fewer than four and gives one
// mask, "abcd" has none and gives an empty text, and "1234" gives four masks and the last four
// digits.
TEST(ItemDetail, MaskTable) {
  struct Case {
    std::string_view item;
    std::string_view pointer;
    std::string expected;
  } cases[] = {
      {R"("login":{"password":"pw"})", "/login/password", kBullet},
      {R"("login":{"password":""})", "/login/password", ""},
      {R"("login":{"totp":"   "})", "/login/totp", ""},
      {R"("login":{"totp":"garbage"})", "/login/totp", kBullet},
      {R"("login":{"username":"me"})", "/login/username", "me"},
      {R"("card":{"number":"12"})", "/card/number", kBullet},
      {R"("card":{"number":"abcd"})", "/card/number", ""},
      {R"("card":{"number":"1234"})", "/card/number", kBullet + kBullet + kBullet + kBullet + " 1234"},
      {R"("identity":{"documentNumber":"X1","taxId":"","email":"a@b"})", "/identity/documentNumber", kBullet},
      {R"("identity":{"documentNumber":"X1","taxId":"","email":"a@b"})", "/identity/taxId", ""},
      {R"("identity":{"email":"a@b"})", "/identity/email", "a@b"},
      {R"("wifi":{"ssid":"net","password":"p"})", "/wifi/password", kBullet},
      {R"("wifi":{"ssid":"net","password":"p"})", "/wifi/ssid", "net"},
      {R"("fields":[{"name":"h","value":"","kind":"hidden"}])", "/fields/0/value", ""},
      {R"("notes":"plain")", "/notes", "plain"},
  };
  for (const auto& c : cases) {
    UnlockedVault v = vault_with({item_from(R"({"id":"x","type":"login","name":"n",)" + std::string(c.item) + "}")});
    // Writing and parsing again gives a plain JSON value that a pointer can address, and tests
    // what the front end would receive. A pointer to a missing key makes at() throw, so a dropped
    // key fails the test too.
    Value detail = json::parse(json::write(item_detail_value(v, v.items.at("x")))).value();
    EXPECT_EQ(detail.at(nlohmann::json::json_pointer(std::string(c.pointer))), c.expected) << c.item;
  }
}

// The stored key is "passkey" but the detail answers with "passkeys", and the stored name must not
// remain beside it. The strength is checked only for being an integer, so the scoring can be tuned
// without touching this test.
TEST(ItemDetail, PasskeysStrengthAndDevice) {
  UnlockedVault v = vault_with({
      item_from(R"({"id":"p","type":"login","name":"Site","login":{"password":"correct horse battery staple"},)"
                R"("passkey":[)" + passkey_json("AA", 7) + "," + passkey_json("BB", 8) + "]}"),
      item_from(R"({"id":"w","type":"wifi","name":"Net","wifi":{"ssid":"n","password":"hunter2"}})"),
      item_from(R"({"id":"l","type":"note","name":"Note","login":{"password":"pw"}})"),
      item_from(R"({"id":"e","type":"login","name":"Empty","login":{"password":""}})"),
  });
  v.index.items["p"].d = "gone";
  Value p = json::parse(json::write(item_detail_value(v, v.items.at("p")))).value();
  EXPECT_FALSE(p.contains("passkey"));
  // ASSERT, because the next line indexes entry 1 and must not run on a shorter array.
  ASSERT_EQ(p["passkeys"].size(), 2u);
  EXPECT_EQ(p["passkeys"][1]["credentialId"], "BB");
  EXPECT_EQ(json::write(p["passkeys"]).find("SECRETKEY"), std::string::npos);
  EXPECT_EQ(json::write(p["passkeys"]).find("HANDLE"), std::string::npos);
  EXPECT_TRUE(p["strength"].is_number_integer());
  EXPECT_TRUE(p["modifiedOn"].is_null());  // a device that left the table
  EXPECT_EQ(p["cardBrand"], "");
  Value w = json::parse(json::write(item_detail_value(v, v.items.at("w")))).value();
  EXPECT_TRUE(w["strength"].is_number_integer());
  // A login body on an item of another type is not scored; an empty password neither.
  EXPECT_TRUE(json::parse(json::write(item_detail_value(v, v.items.at("l")))).value()["strength"].is_null());
  EXPECT_TRUE(json::parse(json::write(item_detail_value(v, v.items.at("e")))).value()["strength"].is_null());
}

// The part before the first dot picks the body and the rest picks the member. No value and an
// empty value are different answers: an unknown member of login or card gives "", while an index
// out of range, an absent wifi body or an unknown head gives nullopt. For name and notes, whatever
// follows the dot is ignored.
TEST(FieldPaths, Table) {
  VaultItem item = item_from(
      R"({"id":"x","type":"login","name":"Name","notes":"N","login":{"username":"u","password":"p",)"
      R"("uris":["https://a","https://b"],"totp":"otpauth://totp/I:a?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},)"
      R"("card":{"number":"4111-1111 1111 1234","expMonth":"08","expYear":"2027","cvv":"9","cardholder":"C"},)"
      R"("identity":{"email":"e@x","extraKey":"kept","num":5},"fields":[{"name":"h","value":"hv","kind":"hidden"}],)"
      R"("passwordHistory":[{"password":"old0","changed":2},{"password":"old1","changed":1}]})");
  // Rows worth knowing: an index may carry a plus sign but not a minus, and 18446744073709551616,
  // which is 2^64, is refused rather than wrapped to 0. card.number loses its spaces and dashes.
  // An unknown identity key is returned if it holds a string, so extraKey works and num, a number,
  // does not.
  struct Case {
    std::string_view path;
    std::optional<std::string_view> value;
  } cases[] = {
      {"name", "Name"}, {"name.anything", "Name"}, {"notes.x", "N"},
      {"login.username", "u"}, {"login.password", "p"}, {"login.other", ""}, {"login", ""},
      {"login.totpSecret", "otpauth://totp/I:a?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
      {"login.totp", "287082"},
      {"uri.0", "https://a"}, {"uri.+1", "https://b"}, {"uri.2", std::nullopt}, {"uri.-1", std::nullopt},
      {"uri.x", std::nullopt}, {"uri", std::nullopt}, {"uri.18446744073709551616", std::nullopt},
      {"card.number", "4111111111111234"}, {"card.expiry", "08/2027"}, {"card.cvv", "9"}, {"card.cardholder", "C"},
      {"card.other", ""},
      {"field.0", "hv"}, {"field.1", std::nullopt},
      {"history.0", "old0"}, {"history.1", "old1"}, {"history.2", std::nullopt},
      {"identity.email", "e@x"}, {"identity.extraKey", "kept"}, {"identity.num", std::nullopt},
      {"identity.nope", std::nullopt}, {"identity.firstName", ""},
      {"wifi.password", std::nullopt}, {"wifi", std::nullopt},
      {"Name", std::nullopt}, {"", std::nullopt}, {"other.x", std::nullopt},
  };
  for (const auto& c : cases) {
    // The time is in milliseconds: 59'000 is second 59, which gives login.totp its code 287082.
    // login.totpSecret returns the stored text instead and doesn't depend on the time.
    auto got = item_field_value(item, c.path, 59'000);
    // ASSERT, so that the comparison below never dereferences an empty optional on either side.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->view(), *c.value) << c.path;
    }
  }
  VaultItem wifi = item_from(R"({"id":"w","type":"wifi","name":"W","wifi":{"ssid":"net","password":"pw"}})");
  // For a wifi body, paths other than wifi.password fall back to the network name, even the
  // unknown wifi.other.
  for (auto p : {"wifi.ssid", "wifi", "wifi.other"}) EXPECT_EQ(item_field_value(wifi, p, 0)->view(), "net") << p;
  EXPECT_EQ(item_field_value(wifi, "wifi.password", 0)->view(), "pw");
  EXPECT_FALSE(item_field_value(wifi, "login.password", 0));
  EXPECT_FALSE(item_field_value(wifi, "card.number", 0));
  // The edge cases of bodies that exist but hold nothing usable: the expiry still joins two empty
  // parts with its slash, and a one-time code setting that can't be read gives an empty text
  // rather than no value.
  VaultItem empty_card = item_from(R"({"id":"c","type":"card","name":"C","card":{},"login":{"totp":"%%%"}})");
  EXPECT_EQ(item_field_value(empty_card, "card.expiry", 0)->view(), "/");
  EXPECT_EQ(item_field_value(empty_card, "login.totp", 0)->view(), "");
}

// totp_code_value takes seconds, while totp_all_json takes milliseconds. At second 59 the step
// began at 30, so 30 - 29 = 1 second remains.
TEST(OneTimeCodes, GoldenBytesAndRemaining) {
  auto params = parse_otp_uri("otpauth://totp/ACME:me?secret=" + std::string(kRfcSecret) + "&issuer=ACME");
  ASSERT_TRUE(params);
  EXPECT_EQ(json::write(totp_code_value(*params, 59)), R"({"code":"287082","issuer":"ACME","period":30,"remaining":1})");
  // Exactly on a step boundary a whole period remains, never 0.
  EXPECT_EQ(totp_code_value(*params, 60)["remaining"], 30);

  // This text closes the username string that each item below leaves open, then adds the shared
  // secret and closes the login and the item.
  std::string setting = R"(","totp":")" + std::string(kRfcSecret) + R"("}})";
  UnlockedVault v = vault_with({
      item_from(R"({"id":"3","type":"login","name":"beta","login":{"username":"b)" + setting),
      item_from(R"({"id":"2","type":"login","name":"alpha","login":{"username":"a2)" + setting),
      item_from(R"({"id":"1","type":"login","name":"Alpha","login":{"username":"a1)" + setting),
      item_from(R"({"id":"4","type":"note","name":"0 bad","login":{"totp":"%%%"}})"),
      item_from(R"({"id":"5","type":"note","name":"0 note"})"),
      item_from(R"({"id":"6","type":"note","name":"aaa","login":{"username":"n)" + setting),
  });
  // 59'999 ms is cut down to second 59, so one second still remains. Names sort without regard to
  // case: "aaa" comes before "Alpha", which a byte comparison would reverse. Item 4, whose setting
  // can't be read, and item 5, which has none, are left out without failing the list; item 6 is a
  // note and is still included.
  EXPECT_EQ(totp_all_json(v, 59'999),
            R"([{"account":"n","code":"287082","id":"6","name":"aaa","period":30,"remaining":1},)"
            R"({"account":"a1","code":"287082","id":"1","name":"Alpha","period":30,"remaining":1},)"
            R"({"account":"a2","code":"287082","id":"2","name":"alpha","period":30,"remaining":1},)"
            R"({"account":"b","code":"287082","id":"3","name":"beta","period":30,"remaining":1}])");
}

// A missing key and a null are not the same: folderId, icon and login accept null, while notes,
// favorite, fields and id refuse it. Times must be JSON integers that fit 64 signed bits, so 1e3
// is refused although it is whole, and 9223372036854775808 is one too large. Fields and history
// entries may also be arrays in member order, where only the kind of a field can be left out.
TEST(ItemReader, Table) {
  struct Case {
    std::string_view json;
    bool ok;
  } cases[] = {
      {R"({"type":"note","name":"n"})", true},
      {R"({"type":"note","name":"n","notes":null})", false},
      {R"({"type":"note","name":"n","favorite":null})", false},
      {R"({"type":"note","name":"n","fields":null})", false},
      {R"({"type":"note","name":"n","folderId":null,"icon":null,"login":null})", true},
      {R"({"type":"note","name":"n","created":-1})", true},
      {R"({"type":"note","name":"n","created":1.5})", false},
      {R"({"type":"note","name":"n","created":1e3})", false},
      {R"({"type":"note","name":"n","modified":9223372036854775808})", false},
      {R"({"type":"Note","name":"n"})", false},
      {R"({"type":"email","name":"n"})", false},
      {R"({"name":"n"})", false},
      {R"({"type":"note"})", false},
      {R"({"type":"note","name":"n","fields":[["a","b"]]})", true},
      {R"({"type":"note","name":"n","fields":[["a","b","hidden"]]})", true},
      {R"({"type":"note","name":"n","fields":[["a"]]})", false},
      {R"({"type":"note","name":"n","fields":[["a","b","text","x"]]})", false},
      {R"({"type":"note","name":"n","fields":[["a","b","secret"]]})", false},
      {R"({"type":"note","name":"n","fields":["a"]})", false},
      {R"({"type":"note","name":"n","fields":[null]})", false},
      {R"({"type":"note","name":"n","passwordHistory":[["p",1]]})", true},
      {R"({"type":"note","name":"n","passwordHistory":[["p"]]})", false},
      {R"({"type":"note","name":"n","passwordHistory":[["p",1.5]]})", false},
      {R"({"type":"note","name":"n","login":[]})", false},
      {R"({"type":"note","name":"n","login":{"uris":["a",1]}})", false},
      {R"({"type":"note","name":"n","login":{"password":null}})", false},
      {R"({"type":"note","name":"n","id":null})", false},
      {R"(["note","n"])", false},
  };
  for (const auto& c : cases) {
    auto r = vault_item_from_json_value(json::parse(c.json).value());
    // The error text is asked for only when the read failed, since a successful result has no
    // error to show.
    EXPECT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : " " + r.error().text());
  }
}

TEST(ItemReader, Values) {
  auto plain = vault_item_from_json_value(json::parse(R"({"type":"note","name":"n"})").value()).value();
  // A missing id is replaced by a generated one of 36 characters, whereas the empty id further
  // down is kept as it was sent. A missing creation time stays 0 and is not set to the present.
  EXPECT_EQ(plain.id.size(), 36u);
  EXPECT_FALSE(plain.favorite || plain.folder_id || plain.icon || plain.login);
  EXPECT_TRUE(plain.fields.empty() && plain.password_history.empty() && plain.extra.empty());
  EXPECT_EQ(plain.created, 0);
  auto empty_id = vault_item_from_json_value(json::parse(R"({"id":"","type":"note","name":"n"})").value()).value();
  EXPECT_EQ(empty_id.id, "");
  auto full = vault_item_from_json_value(
                  json::parse(R"({"id":"i","type":"login","name":"n","card":{},"wifi":{},"passkey":{"a":1},"odd":null,)"
                              R"("fields":[["f","v"],{"name":"g","value":"w","kind":"hidden","drop":1}],)"
                              R"("passwordHistory":[["p",2],{"password":"q","changed":1}]})")
                      .value())
                  .value();
  ASSERT_TRUE(full.card && full.wifi);
  // An empty wifi object is filled with defaults, here "WPA" and not hidden.
  EXPECT_EQ(full.wifi->security.view(), "WPA");
  EXPECT_FALSE(full.wifi->hidden);
  ASSERT_EQ(full.fields.size(), 2u);
  EXPECT_EQ(full.fields[0].kind, FieldKind::Text);
  EXPECT_EQ(full.fields[1].kind, FieldKind::Hidden);
  ASSERT_EQ(full.password_history.size(), 2u);
  EXPECT_EQ(full.password_history[0].changed, 2);
  // The two extras are "passkey" and "odd", keys the reader doesn't model itself. They are kept,
  // even with a null value, while "drop" inside a field doesn't end up among them.
  EXPECT_EQ(full.extra.size(), 2u);
  EXPECT_TRUE(full.extra.at("odd").is_null());
}

// Options come as an object or as an array in member order, and whatever is left out takes its
// default. So "[8,false]" sets the length and upper and leaves lower true. Too many entries, a
// null, or a number where a bool belongs fails the whole read.
TEST(OptionReaders, ArraysAndObjects) {
  auto pw = [](std::string_view j) { return password_options_from_value(json::parse(j).value()); };
  auto pp = [](std::string_view j) { return passphrase_options_from_value(json::parse(j).value()); };
  EXPECT_EQ(pw("[]").value(), PasswordOptions{});
  EXPECT_EQ(pw("{}").value(), PasswordOptions{});
  EXPECT_EQ(pw("[8,false]").value().length, 8u);
  EXPECT_FALSE(pw("[8,false]").value().upper);
  EXPECT_TRUE(pw("[8,false]").value().lower);
  EXPECT_FALSE(pw("[20,true,true,true,true,true,true,true]"));
  EXPECT_FALSE(pw("[null]"));
  EXPECT_FALSE(pw("[20,1]"));
  EXPECT_FALSE(pw("[-1]"));
  EXPECT_FALSE(pw(R"({"length":-1})"));
  EXPECT_FALSE(pw(R"({"upper":null})"));
  EXPECT_FALSE(pw("null"));
  EXPECT_FALSE(pw("5"));
  EXPECT_EQ(pp("[]").value(), PassphraseOptions{});
  EXPECT_EQ(pp(R"([7,"+"])").value().separator, "+");
  EXPECT_FALSE(pp("[5,1]"));
  EXPECT_FALSE(pp(R"([5,"-",true,true,true])"));
}

TEST(UpdateReaders, MapsAndDownloads) {
  auto notes = update_notes_from_json_value(json::parse(R"({"es":"hola","en":"hi"})").value()).value();
  // "es" was sent first, yet "en" is at the front: the map is ordered by key, not by arrival.
  EXPECT_EQ(notes.begin()->first, "en");
  // One value of the wrong type refuses the whole map; the good entry isn't returned on its own.
  EXPECT_FALSE(update_notes_from_json_value(json::parse(R"({"en":"hi","es":5})").value()));
  EXPECT_FALSE(update_notes_from_json_value(Value(nullptr)));
  // A download can be an object or a pair of hash and size, and the two forms can be mixed in one
  // map. Unknown keys are ignored. The size covers the full unsigned 64-bit range, so
  // 18446744073709551615 must arrive exactly, without passing through a floating-point number.
  auto d = update_downloads_from_json_value(
      json::parse(R"({"x":{"sha256":"ab","size":18446744073709551615,"extra":1},"y":["cd",3]})").value());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->at("x").size, UINT64_MAX);
  EXPECT_EQ(d->at("y"), (Download{"cd", 3}));
  auto missing = deserialize_download(Value::object());
  ASSERT_FALSE(missing);
  // The error must name the missing key, so only that part of its text is checked and the wording
  // around it may change.
  EXPECT_NE(missing.error().text().find("sha256"), std::string::npos);
  EXPECT_FALSE(deserialize_download(json::parse(R"({"sha256":"a","size":-1})").value()));
  EXPECT_FALSE(deserialize_download(json::parse(R"({"sha256":"a","size":1.5})").value()));
  EXPECT_FALSE(deserialize_download(json::parse(R"(["a"])").value()));
  EXPECT_FALSE(update_downloads_from_json_value(json::parse(R"({"x":{"sha256":"a","size":1},"y":{}})").value()));
}

}  // namespace
}  // namespace zu::pass
