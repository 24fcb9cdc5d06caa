/*
 * Checks how passkeys are kept in a vault item's extra members under the key "passkey", where the
 * value may be a single object or an array. Reading skips what is not a complete passkey, adding
 * or replacing always leaves an array, and removing the last entry takes the key away. The tests
 * build the stored JSON from text and, after an edit, inspect that raw value as well as the
 * readable list, because elements that cannot be read must survive changes to their neighbours.
 */
#include "zu/pass/itemtools/item_passkeys.hpp"

#include <gtest/gtest.h>

namespace zu::pass {
namespace {

json::SecretValue value(std::string_view text) { return json::parse<json::SecretValue>(text).value(); }

// The required members, then `more`.
std::string stored_passkey(std::string_view id, std::string_view more = "") {
  // The id is inserted as it is, so it must need no JSON escaping. `more` takes complete members
  // without a leading comma, such as "userName":"ann".
  std::string s = R"({"credentialId":")" + std::string(id) + R"(","rpId":"example.com","userHandle":"dQ","key":"a2V5")";
  if (!more.empty()) s += "," + std::string(more);
  return s + "}";
}

// Carries the same required values as stored_passkey, with the other fields at their defaults.
Passkey passkey(std::string_view id) {
  Passkey p;
  p.credential_id = id;
  p.rp_id = "example.com";
  p.user_handle = "dQ";
  p.key = "a2V5";
  return p;
}

VaultItem item_with(std::string_view stored) {
  VaultItem item;
  item.extra[SecretStdString("passkey")] = value(stored);
  return item;
}

// Refers into the item and expects the key to exist. After the last passkey is removed the tests
// ask contains() instead.
const json::SecretValue& stored(const VaultItem& item) { return item.extra.at(SecretStdString("passkey")); }

TEST(ItemPasskeys, Forms) {
  EXPECT_EQ(item_passkeys(item_with(stored_passkey("a"))).size(), 1u);
  EXPECT_TRUE(item_passkeys(item_with(R"("text")")).empty());
  EXPECT_TRUE(item_passkeys(item_with("5")).empty());
  EXPECT_TRUE(item_passkeys(item_with("null")).empty());
  EXPECT_TRUE(item_passkeys(VaultItem{}).empty());
  // An id alone is not enough: the other required members are missing, so the object is skipped.
  EXPECT_TRUE(item_passkeys(item_with(R"({"credentialId":"a"})")).empty());
  // The incomplete middle element is passed over without ending the read, and the order of the
  // others is kept.
  const auto list = item_passkeys(item_with("[" + stored_passkey("a") + R"(,{"rpId":"x"},)" + stored_passkey("b") + "]"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].credential_id, "a");
  EXPECT_EQ(list[1].credential_id, "b");
}

TEST(UpsertItemPasskey, SingleObjectBecomesArrayOldFirst) {
  auto item = item_with(stored_passkey("a"));
  upsert_item_passkey(item, passkey("b"));
  ASSERT_TRUE(stored(item).is_array());
  ASSERT_EQ(stored(item).size(), 2u);
  EXPECT_EQ(stored(item)[0]["credentialId"], "a");
  EXPECT_EQ(stored(item)[1]["credentialId"], "b");
}

TEST(UpsertItemPasskey, ReplacementMovesToEnd) {
  auto item = item_with("[" + stored_passkey("a") + "," + stored_passkey("b") + "," + stored_passkey("c") + "]");
  auto updated = passkey("a");
  updated.counter = 9;
  // Entries match by credential id. The old "a" is taken out and the new one appended, so the
  // order becomes b, c, a and the size stays 3.
  upsert_item_passkey(item, updated);
  ASSERT_EQ(stored(item).size(), 3u);
  EXPECT_EQ(stored(item)[0]["credentialId"], "b");
  EXPECT_EQ(stored(item)[1]["credentialId"], "c");
  EXPECT_EQ(stored(item)[2]["counter"], 9);
}

TEST(UpsertItemPasskey, KeepsUnreadableArrayElementsDropsOtherValues) {
  // None of the three elements is a readable passkey, yet each keeps its place and the new one
  // lands at index 3.
  auto item = item_with(R"([5,"t",{"credentialId":"x"}])");
  EXPECT_TRUE(item_passkeys(item).empty());
  upsert_item_passkey(item, passkey("n"));
  ASSERT_EQ(stored(item).size(), 4u);
  EXPECT_EQ(stored(item)[0], 5);
  EXPECT_EQ(stored(item)[1], "t");
  EXPECT_EQ(stored(item)[3]["credentialId"], "n");
  // A stored value that is neither array nor object is replaced by an array holding just the new
  // passkey.
  for (const char* other : {"null", R"("text")"}) {
    auto it = item_with(other);
    upsert_item_passkey(it, passkey("n"));
    ASSERT_EQ(stored(it).size(), 1u) << other;
  }
  VaultItem empty;
  upsert_item_passkey(empty, passkey("n"));
  EXPECT_EQ(stored(empty).size(), 1u);
}

TEST(UpsertItemPasskey, WrittenKeysSortedAndExtrasKept) {
  // "mid" is not a known member and must come through reading and writing unchanged. Members
  // absent from the input are written with their defaults, and all keys come out sorted.
  auto item = item_with("[" + std::string(R"({"credentialId":"a","rpId":"r","userHandle":"u","key":"k","mid":[1]})") + "]");
  auto list = item_passkeys(item);
  ASSERT_EQ(list.size(), 1u);
  upsert_item_passkey(item, list[0]);
  const auto text = serialize_vault_item(item);
  EXPECT_NE(text.view().find(R"("passkey":[{"alg":-7,"counter":0,"created":0,"credentialId":"a","discoverable":true,)"
                             R"("key":"k","mid":[1],"rpId":"r","rpName":"","userDisplayName":"","userHandle":"u","userName":""}])"),
            std::string_view::npos)
      << text.view();
}

TEST(RemoveItemPasskey, Cases) {
  auto two = item_with("[" + stored_passkey("a") + "," + stored_passkey("b") + "]");
  EXPECT_TRUE(remove_item_passkey(two, "a"));
  // An array stays an array with one element left; it does not turn back into the single-object
  // form.
  ASSERT_TRUE(stored(two).is_array());
  EXPECT_EQ(stored(two).size(), 1u);
  EXPECT_TRUE(remove_item_passkey(two, "b"));
  // The key itself goes with the last passkey, so no empty array is left behind.
  EXPECT_FALSE(two.extra.contains(SecretStdString("passkey")));

  auto untouched = item_with("[" + stored_passkey("a") + "]");
  const auto before = untouched;
  EXPECT_FALSE(remove_item_passkey(untouched, "zz"));
  EXPECT_EQ(untouched, before);

  auto single = item_with(stored_passkey("a"));
  EXPECT_TRUE(remove_item_passkey(single, "a"));
  EXPECT_TRUE(single.extra.empty());

  // A plain string equal to the id is not a passkey and does not match.
  auto text = item_with(R"("a")");
  EXPECT_FALSE(remove_item_passkey(text, "a"));
  // Dereferencing the temporary pointer gives an lvalue to pass, and the item lives until the end
  // of the expression.
  EXPECT_FALSE(remove_item_passkey(*std::make_unique<VaultItem>(), "a"));
}

TEST(ItemPasskeyViews, NoSecretMembers) {
  const auto item = item_with("[" + stored_passkey("Y3JlZA", R"("userName":"ann","created":7)") + ",5]");
  const auto views = item_passkey_views(item);
  ASSERT_EQ(views.size(), 1u);
  // The whole text is compared, so a member newly added to the view fails here. The user handle
  // and the key are in the stored passkey but not in this output.
  EXPECT_EQ(json::write(views[0]),
            R"({"created":7,"credentialId":"Y3JlZA","rpId":"example.com","rpName":"","userDisplayName":"","userName":"ann"})");
  EXPECT_TRUE(item_passkey_views(VaultItem{}).empty());
}

}  // namespace
}  // namespace zu::pass
