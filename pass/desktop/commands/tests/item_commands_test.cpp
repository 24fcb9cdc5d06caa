// Item and folder editing, list and detail through the dispatcher, with the
// vault file in the data folder read back.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "zu/files.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/file.hpp"

namespace zu::pass {
namespace {

using json::Value;
using test::CommandHarness;

// Each test gets a new fixture, so the data folder, the vault and the recorded events start
// afresh.
struct Editing : ::testing::Test {
  CommandHarness h;
  Editing() { h.open_vault(); }

  // Answers the item's id, which the command returns as a JSON string. The helpers use EXPECT
  // because gtest's ASSERT macros need a function that returns void.
  std::string save(const Value& item) {
    auto a = h.call("save_item", Payload(Value{{"item", item}}));
    EXPECT_TRUE(a.resolved) << a.text;
    return a.value().get<std::string>();
  }
  // The record as the editor gets it. Tests change this value and send it back through save, as
  // the page would, so stored history travels with it.
  Value edit_record(const std::string& id) {
    auto a = h.call("item_for_edit", Payload(Value{{"id", id}}));
    EXPECT_TRUE(a.resolved) << a.text;
    return a.value();
  }
  Value detail(const std::string& id) {
    auto a = h.call("detail", Payload(Value{{"id", id}}));
    EXPECT_TRUE(a.resolved) << a.text;
    return a.value();
  }
  Value list() { return h.call("list").value(); }
  // The items of the data folder's file, opened as the vault core opens it.
  std::size_t saved_item_count() {
    // A file that cannot be read counts as 0 items, so a test that expects a saved item fails on
    // the number.
    auto text = read_file(h.dir / "vault.zupass", 1 << 26);
    if (!text) return 0;
    auto file = parse_vault_file(*text);
    // The password must be the one open_vault uses by default. Unlocking from the file's text
    // proves that what was saved can be opened again, apart from the session in memory.
    auto v = unlock_with_password(*file, "pw", "d", "n");
    EXPECT_TRUE(v);
    return v ? v->items.size() : 0;
  }
  // Counts from the start of the test, so checks on a single step compare with a number taken
  // before it.
  std::size_t changes() {
    auto e = h.events();
    return std::count(e.begin(), e.end(), "vault-changed");
  }
};

// An empty id asks save_item to choose one; any other text is used as given.
Value login(std::string id, std::string password) {
  return Value{{"id", std::move(id)}, {"type", "login"}, {"name", "Mail"},
               {"login", {{"username", "me"}, {"password", std::move(password)}}}};
}

TEST_F(Editing, NewItemGetsAnIdAndKeepsCreatedOnUpdate) {
  const std::string id = save(login("", "first"));
  // 36 is the length of a UUID in text form: 32 hex digits and 4 dashes.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(saved_item_count(), 1u);
  EXPECT_EQ(changes(), 1u);
  Value stored = edit_record(id);
  const auto created = stored["created"].get<std::int64_t>();
  EXPECT_GT(created, 0);
  EXPECT_GT(stored["passwordChanged"].get<std::int64_t>(), 0);
  stored["name"] = "Renamed";
  // A false creation time is sent on purpose: for an item the vault already has, the stored time
  // wins.
  stored["created"] = 1;
  EXPECT_EQ(save(stored), id);
  Value again = edit_record(id);
  EXPECT_EQ(again["name"], "Renamed");
  EXPECT_EQ(again["created"], created);
  // An id the vault does not know creates the item under it.
  EXPECT_EQ(save(login("chosen-id", "x")), "chosen-id");
  // The renamed item kept its id, so just "chosen-id" adds a second row.
  EXPECT_EQ(list()["items"].size(), 2u);
}

// The keys arrive shuffled and come back in a fixed order, with the unknown "zz" last. Unlike an
// update, a new item keeps the "created" it was sent, here 9.
TEST_F(Editing, EditorRecordInTheVaultsOwnOrder) {
  save(json::parse(R"({"zz":1,"icon":"i","notes":"","favorite":false,"folderId":"f","name":"N","type":"login","id":"o",)"
                   R"("login":{"totp":"","uris":[],"password":"","username":"u"},"passkey":[],"created":9})")
           .value());
  // The raw text is checked because key order is the point. "modified" holds the clock's time, so
  // the checks cover what stands before and after it.
  auto text = h.call("item_for_edit", Payload(Value{{"id", "o"}})).text;
  EXPECT_TRUE(text.starts_with(R"({"id":"o","type":"login","name":"N","folderId":"f","favorite":false,"notes":"",)"
                               R"("icon":"i","login":{"username":"u","password":"","uris":[],"totp":""},"fields":[],)"
                               R"("passwordHistory":[],"created":9,"modified":)"))
      << text;
  // An item first saved with an empty password has 0 as its change time, while one saved with a
  // password gets a real time.
  EXPECT_TRUE(text.ends_with(R"(,"passwordChanged":0,"zz":1})")) << text;
}

// Going from p0 to p22 retires 22 passwords, p0 to p21. The cap of 20 drops the two oldest, which
// leaves p21 first and p2 last.
TEST_F(Editing, ChangedPasswordGoesFirstInTheHistoryCappedAtTwenty) {
  const std::string id = save(login("", "p0"));
  for (int i = 1; i <= 22; ++i) {
    // Read anew each round, so that the record sent back carries the history built up so far.
    Value item = edit_record(id);
    item["login"]["password"] = "p" + std::to_string(i);
    save(item);
  }
  Value stored = edit_record(id);
  const auto& history = stored["passwordHistory"];
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history[0]["password"], "p21");
  EXPECT_EQ(history[19]["password"], "p2");
  // One change sets both times, so the newest history entry and the item agree exactly.
  EXPECT_EQ(stored["passwordChanged"], history[0]["changed"]);
  // The same password again leaves history and passwordChanged as sent.
  Value same = stored;
  // 5 differs from the stored time, so finding it again shows that the sent value was kept and not
  // renewed.
  same["passwordChanged"] = 5;
  save(same);
  Value after = edit_record(id);
  EXPECT_EQ(after["passwordHistory"], history);
  EXPECT_EQ(after["passwordChanged"], 5);
  // The reveal path reaches the newest entry.
  EXPECT_EQ(h.call("reveal", Payload(Value{{"id", id}, {"path", "history.0"}})).value(), "p21");
}

// The editor never receives the passkeys, so its record comes back without them. A save must take
// a missing "passkey" as "keep", or each edit would delete them.
TEST_F(Editing, EditThenSaveKeepsPasskeysAndUnknownKeys) {
  Value item = login("pk", "pw");
  item["passkey"] = Value::array({{{"credentialId", "AA"}, {"rpId", "a.example"}, {"rpName", "A"},
                                   {"userHandle", "aGFuZA"}, {"userName", "u"}, {"userDisplayName", "U"},
                                   {"alg", -7}, {"key", "S0VZ"}, {"counter", 0}, {"discoverable", true},
                                   {"created", 1}}});
  item["fromNewerVersion"] = {{"x", 1}};
  save(item);
  Value edit = edit_record("pk");
  // Left out of the editor's record, while keys the program does not know are passed on.
  EXPECT_FALSE(edit.contains("passkey"));
  EXPECT_TRUE(edit.contains("fromNewerVersion"));
  // Removing the unknown key before saving shows that it is restored from the stored item; leaving
  // a key out does not delete it.
  edit.erase("fromNewerVersion");
  edit["notes"] = "edited";
  save(edit);
  Value d = detail("pk");
  EXPECT_EQ(d["passkeys"].size(), 1u);
  // The detail uses the name "passkeys" and must not also carry the stored "passkey".
  EXPECT_FALSE(d.contains("passkey"));
  EXPECT_EQ(d["fromNewerVersion"], (Value{{"x", 1}}));
  EXPECT_EQ(d["notes"], "edited");
  // A record that carries passkey replaces them.
  edit["passkey"] = Value::array();
  save(edit);
  EXPECT_EQ(detail("pk")["passkeys"].size(), 0u);
}

TEST_F(Editing, DetailMasksAndRevealGivesTheDigits) {
  save(Value{{"id", "card"}, {"type", "card"}, {"name", "Visa"},
             {"card", {{"number", "4111 1111 1111 1234"}, {"cvv", "123"}}}});
  Value d = detail("card");
  // Four mask signs of three bytes each, a space and the last four digits. The security code below
  // shows a single sign for its three digits, so its length is not given away.
  EXPECT_EQ(d["card"]["number"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 1234");
  EXPECT_EQ(d["card"]["cvv"], "\xE2\x80\xA2");
  EXPECT_EQ(d["cardBrand"], "Visa");
  // The device name that open_vault set in the session.
  EXPECT_EQ(d["modifiedOn"], "Test");
  // The spaces typed into the number are gone from the revealed text.
  EXPECT_EQ(h.call("reveal", Payload(Value{{"id", "card"}, {"path", "card.number"}})).value(), "4111111111111234");
  // The detail's own bytes come in ascending key order.
  auto text = h.call("detail", Payload(Value{{"id", "card"}})).text;
  // The closing quote in the search text keeps "card" from matching inside "cardBrand".
  EXPECT_LT(text.find("\"card\""), text.find("\"cardBrand\""));
  EXPECT_LT(text.find("\"passkeys\""), text.find("\"passwordChanged\""));
}

// A path into a part the item lacks, such as "card.number" on a login, is "no_field". An unknown
// name inside a part it has resolves to an empty string.
TEST_F(Editing, FieldCommandErrors) {
  save(login("l", "pw"));
  struct Case {
    const char* command;
    Value args;
    const char* text;
  } cases[] = {
      {"reveal", {{"id", "nope"}, {"path", "name"}}, "not_found"},
      {"reveal", {{"id", "l"}, {"path", "card.number"}}, "no_field"},
      {"reveal", {{"id", "l"}, {"path", "login.whatever"}}, "\"\""},
      {"copy", {{"id", "l"}, {"path", "wifi"}}, "no_field"},
      {"totp_now", {{"id", "l"}}, "no_totp"},
      {"totp_now", {{"id", "nope"}}, "not_found"},
      {"detail", {{"id", "nope"}}, "not_found"},
      {"item_for_edit", {{"id", "nope"}}, "not_found"},
      {"duplicate_item", {{"id", "nope"}, {"suffix", "(copy)"}}, "not_found"},
      {"set_favorite", {{"id", "nope"}, {"favorite", true}}, "not_found"},
  };
  // Taken after the first save, so that the comparison below covers the failing calls alone.
  const auto before = changes();
  for (const auto& c : cases) EXPECT_EQ(h.call(c.command, Payload(c.args)).text, c.text) << c.command << c.args;
  EXPECT_EQ(changes(), before);
  // The login has no one-time code, which gives an empty list here but an error from totp_now.
  EXPECT_EQ(h.call("totp_all").text, "[]");
}

TEST_F(Editing, DuplicateFavoriteDeleteAndMove) {
  Value item = login("src", "pw");
  // Set so that the test can see the copy lose it: a duplicate is not the other side of a
  // conflict.
  item["conflictOf"] = "other";
  item["created"] = 77;
  save(item);
  auto dup = h.call("duplicate_item", Payload(Value{{"id", "src"}, {"suffix", "(copy)"}}));
  ASSERT_TRUE(dup.resolved) << dup.text;
  const std::string copy = dup.value().get<std::string>();
  Value c = edit_record(copy);
  EXPECT_EQ(c["name"], "Mail (copy)");
  EXPECT_FALSE(c.contains("conflictOf"));
  // The copy takes over the source's creation time, 77, and does not start a new one.
  EXPECT_EQ(c["created"], edit_record("src")["created"]);

  EXPECT_EQ(h.call("set_favorite", Payload(Value{{"id", copy}, {"favorite", true}})).text, "null");
  EXPECT_EQ(edit_record(copy)["favorite"], true);

  // The unknown id is skipped without stopping the ids after it. Folder "f" was never created, so
  // the command does not check that the folder exists.
  EXPECT_EQ(h.call("move_to_folder", Payload(Value{{"ids", {"src", "ghost", copy}}, {"folderId", "f"}})).text, "null");
  const Value moved = list();
  for (const auto& row : moved["items"]) EXPECT_EQ(row["folderId"], "f");
  // A null folderId takes the item out of its folder, and so does leaving the key out, as the next
  // call shows.
  EXPECT_EQ(h.call("move_to_folder", Payload(Value{{"ids", {"src"}}, {"folderId", nullptr}})).text, "null");
  EXPECT_FALSE(edit_record("src").contains("folderId"));
  EXPECT_EQ(h.call("move_to_folder", Payload(Value{{"ids", {copy}}})).text, "null");
  EXPECT_FALSE(edit_record(copy).contains("folderId"));

  const auto before = changes();
  EXPECT_EQ(h.call("delete_item", Payload(Value{{"id", "ghost"}})).text, "null");
  EXPECT_EQ(changes(), before + 1);  // saved and announced though nothing changed
  EXPECT_EQ(h.call("delete_item", Payload(Value{{"id", "src"}})).text, "null");
  EXPECT_EQ(list()["items"].size(), 1u);
  // The file holds the same single item as the list, so the deletion reached the disk too.
  EXPECT_EQ(saved_item_count(), 1u);
}

TEST_F(Editing, Folders) {
  // A null id makes a new folder and answers its id; a known id renames that folder.
  auto save_folder = [&](Value id, std::string name) {
    auto a = h.call("folder_save", Payload(Value{{"id", std::move(id)}, {"name", std::move(name)}}));
    EXPECT_TRUE(a.resolved) << a.text;
    return a.value().get<std::string>();
  };
  // Spaces and tabs around the name are trimmed.
  const std::string a = save_folder(nullptr, "  Work \t");
  const std::string b = save_folder(nullptr, "Home");
  const std::string c = save_folder(nullptr, "Alpha");
  auto names = [&] {
    std::vector<std::string> out;
    const Value l = list();
    for (const auto& f : l["folders"]) out.push_back(f["name"]);
    return out;
  };
  // New folders go to the end, so the order is that of creation and not of the alphabet.
  EXPECT_EQ(names(), (std::vector<std::string>{"Work", "Home", "Alpha"}));
  EXPECT_EQ(save_folder(a, "Job"), a);  // renamed in place
  EXPECT_EQ(names(), (std::vector<std::string>{"Job", "Home", "Alpha"}));
  EXPECT_EQ(h.call("folder_reorder", Payload(Value{{"ids", {c, "ghost", b, a}}})).text, "null");
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Home", "Job"}));  // ghost held position 1
  EXPECT_EQ(h.call("folder_delete", Payload(Value{{"id", b}})).text, "null");
  // Deleting an unknown folder resolves like a real deletion and leaves the others in place.
  EXPECT_EQ(h.call("folder_delete", Payload(Value{{"id", "ghost"}})).text, "null");
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Job"}));
  auto row = list()["folders"][0];
  EXPECT_EQ(row.size(), 2u);  // id and name only
}

// Uses the bare harness and not the fixture, because the fixture opens a vault.
TEST(EditingLocked, EveryVaultCommandRejectsLockedAndWritesNothing) {
  CommandHarness h;
  // The arguments are well formed, so an answer other than "locked" would mean that the command
  // missed the vault check, not that its input was bad.
  struct Case {
    const char* command;
    Value args;
  } cases[] = {
      {"save_item", {{"item", login("", "pw")}}},
      {"delete_item", {{"id", "x"}}},
      {"duplicate_item", {{"id", "x"}, {"suffix", "s"}}},
      {"set_favorite", {{"id", "x"}, {"favorite", true}}},
      {"folder_save", {{"name", "n"}}},
      {"folder_delete", {{"id", "x"}}},
      {"folder_reorder", {{"ids", Value::array()}}},
      {"item_for_edit", {{"id", "x"}}},
      {"move_to_folder", {{"ids", Value::array()}}},
      {"list", Value::object()},
      {"detail", {{"id", "x"}}},
      {"reveal", {{"id", "x"}, {"path", "name"}}},
      {"copy", {{"id", "x"}, {"path", "name"}}},
      {"totp_now", {{"id", "x"}}},
      {"totp_all", Value::object()},
      {"sync_overwrite_folder", Value::object()},
  };
  {
    // With a folder set, sync_overwrite_folder cannot stop at a missing setting and has to answer
    // for the closed vault.
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.sync_folder = (h.dir / "sync").string();
  }
  for (const auto& c : cases) EXPECT_EQ(h.call(c.command, Payload(c.args)).text, "locked") << c.command;
  // The refusals must leave no trace: no vault file on disk, and no event that would make the page
  // reload.
  EXPECT_FALSE(std::filesystem::exists(h.dir / "vault.zupass"));
  EXPECT_TRUE(h.events().empty());
}

// Type names are case-sensitive, so "Note" is unknown; a missing name and a null in a text field
// are refused as well. Only the start of each message is compared.
TEST_F(Editing, SaveItemRefusesBadRecordsBeforeAnyChange) {
  struct Case {
    Value item;
    const char* starts;
  } cases[] = {
      {Value::array({"note", "n"}), "invalid args `item` for command `save_item`: invalid type: a sequence"},
      {{{"type", "Note"}, {"name", "n"}}, "invalid args `item` for command `save_item`: unknown variant"},
      {{{"type", "note"}}, "invalid args `item` for command `save_item`: missing field `name`"},
      {{{"type", "note"}, {"name", "n"}, {"notes", nullptr}}, "invalid args `item` for command `save_item`: "},
  };
  for (const auto& c : cases) {
    auto a = h.call("save_item", Payload(Value{{"item", c.item}}));
    EXPECT_FALSE(a.resolved);
    EXPECT_TRUE(a.text.starts_with(c.starts)) << a.text;
  }
  // The record is decoded before the vault is touched, so a bad one adds no item and announces
  // nothing.
  EXPECT_EQ(list()["items"].size(), 0u);
  EXPECT_EQ(changes(), 0u);
}

TEST_F(Editing, FailedSaveKeepsTheChangeInMemory) {
  // A folder where the temporary file goes makes every save fail.
  h.dir.write("vault.zupass.tmp/x", "blocker", 0600);
  auto a = h.call("save_item", Payload(Value{{"item", login("kept", "pw")}}));
  EXPECT_FALSE(a.resolved);
  // The vault is open, so the rejection has to come from writing the file.
  EXPECT_NE(a.text, "locked");
  // The change is announced only once the save has worked, although the item is already in memory
  // and listed below.
  EXPECT_EQ(changes(), 0u);
  EXPECT_EQ(list()["items"].size(), 1u);
  std::filesystem::remove_all(h.dir / "vault.zupass.tmp");
  save(login("other", "pw"));
  EXPECT_EQ(saved_item_count(), 2u);  // the next save carries both
}

// The address sets a period of 60 instead of the usual 30, so the answer shows that the value is
// read from it.
TEST_F(Editing, OneTimeCodesThroughTheCommands) {
  Value item = login("t", "pw");
  item["login"]["totp"] = "otpauth://totp/ACME:me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=ACME&period=60";
  save(item);
  Value now = h.call("totp_now", Payload(Value{{"id", "t"}})).value();
  EXPECT_EQ(now["issuer"], "ACME");
  EXPECT_EQ(now["period"], 60);
  // The count runs from 60 down to 1: at zero the next code has already begun.
  EXPECT_GE(now["remaining"].get<int>(), 1);
  EXPECT_LE(now["remaining"].get<int>(), 60);
  EXPECT_EQ(now["code"].get<std::string>().size(), 6u);
  Value all = h.call("totp_all").value();
  ASSERT_EQ(all.size(), 1u);
  // The account is the part of the label after "ACME:".
  EXPECT_EQ(all[0]["account"], "me");
  EXPECT_TRUE(list()["items"][0]["hasTotp"].get<bool>());
  // The text is checked directly, without a stored item. The code changes with the clock, so just
  // the text around it is compared.
  auto check_text = h.call("totp_check", Payload(Value{{"text", item["login"]["totp"]}})).text;
  EXPECT_TRUE(check_text.starts_with(R"({"account":"me","code":")")) << check_text;
  EXPECT_TRUE(check_text.ends_with(R"(","issuer":"ACME","ok":true})")) << check_text;
  auto check = json::parse(check_text).value();
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["account"], "me");
  // Text that is not usable resolves with ok false and is not rejected, so the page can check
  // while the user types.
  EXPECT_EQ(h.call("totp_check", Payload(Value{{"text", ""}})).text, R"({"ok":false})");
}

}  // namespace
}  // namespace zu::pass
