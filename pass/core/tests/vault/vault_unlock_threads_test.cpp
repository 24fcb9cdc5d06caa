// Opening a vault on several threads: the same records as on one, and for a
// damaged file the same error, the first failing item's in file order, with
// the checks of one item in their order and "missing items" and a value that
// is no record coming after every item's own checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {
namespace {

constexpr std::int64_t kNow = 1700000000000;
// Enough records to give several threads real work. The damage cases below address items by
// position up to 2999, so a smaller number would break them.
constexpr int kItems = 3000;
const unsigned kThreadCounts[] = {1, 2, 3, 8};

// Builds one large vault and its sealed file for the whole suite, because making thousands of
// items for every test would be slow.
struct Fixture {
  Fixture() {
    auto v = create_vault_file("pw", new_kdf_params(8192, 1, 1), std::nullopt, "dev-a", "A", kNow);
    // ASSERT macros return from the function, which a constructor does not allow, so a failure
    // ends the process.
    if (!v) std::abort();
    std::vector<VaultItem> items;
    for (int i = 0; i < kItems; ++i) {
      VaultItem it;
      // Random ids make the order in the file unrelated to i.
      it.id = new_uuid_v4_string();
      // Odd numbers become logins with a password and even ones plain notes, so two shapes of
      // record are compared.
      it.type = i % 2 ? ItemType::Login : ItemType::Note;
      it.name = SecretString("item " + std::to_string(i));
      if (i % 2) {
        it.login.emplace();
        it.login->password = SecretString("pw" + std::to_string(i));
      }
      items.push_back(std::move(it));
    }
    put_vault_items(*v, std::move(items), kNow);
    vault = std::make_unique<UnlockedVault>(std::move(*v));
    // The file is sealed after the items are in, so it lists them.
    file = seal_vault_index(*vault, kNow + 1);
  }
  std::unique_ptr<UnlockedVault> vault;
  VaultFile file;
};

// Built at the first call and shared from then on. It is const, so a test that damages the file
// has to copy it first.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

SecretBytes key() { return *fixture().vault->vault_key; }

TEST(UnlockThreads, SameRecordsOnEveryCount) {
  const VaultFile& file = fixture().file;
  // The single-threaded result is the yardstick. It is compared with the source vault first, so
  // that the later comparisons do not merely agree on something wrong.
  auto one = open_vault_with_key(file, key(), "dev-a", "A", true, UnlockOptions{1});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->items.size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(one->items, fixture().vault->items);
  for (unsigned threads : kThreadCounts) {
    auto many = open_vault_with_key(file, key(), "dev-a", "A", true, UnlockOptions{threads});
    ASSERT_TRUE(many) << many.error().text();
    EXPECT_EQ(many->items, one->items) << threads;
    EXPECT_EQ(many->sealed_items, one->sealed_items) << threads;
    EXPECT_EQ(many->index, one->index) << threads;
    EXPECT_EQ(many->sealed_index, one->sealed_index) << threads;

    // The file handed over: its sealed texts move, the vault is the same.
    VaultFile given = file;
    // The argument is moved from, so each round hands over its own copy and file stays whole for
    // the next count.
    auto moved = open_vault_with_key(std::move(given), key(), "dev-a", "A", true, UnlockOptions{threads});
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->items, one->items) << threads;
    EXPECT_EQ(moved->sealed_items, one->sealed_items) << threads;
    EXPECT_EQ(moved->index, one->index) << threads;
    EXPECT_EQ(moved->sealed_index, one->sealed_index) << threads;

    auto contents = unlock_vault_items(file, key(), std::nullopt, UnlockOptions{threads});
    ASSERT_TRUE(contents) << contents.error().text();
    EXPECT_EQ(contents->item_values.size(), static_cast<std::size_t>(kItems));
    EXPECT_EQ(contents->sealed_items, one->sealed_items);
    for (const auto& [id, item] : one->items) {
      // Turning a typed record back into JSON must give the very value that was decrypted, so
      // nothing is lost in between.
      EXPECT_EQ(contents->item_values.at(id), serialize_vault_item_to_value(item)) << id;
    }
  }
}

// An item that opens but is no record: a valid object whose type is a number.
void add_unreadable_item(UnlockedVault& v, std::string_view id) {
  // Starts from a real record so that the type is the only thing wrong with it.
  json::SecretValue value = serialize_vault_item_to_value(v.items.begin()->second);
  // The id has to match, or the item would fail its own id check and not reach the record stage.
  value["id"] = json::SecretValue(json::SecretValue::string_t(id.data(), id.size()));
  value["type"] = 5;
  auto [sealed, hash] = seal_item_value(v, id, value);
  ItemEntry entry;
  entry.r = 1;
  entry.h = std::move(hash);
  entry.d = "dev-a";
  v.index.items.insert_or_assign(std::string(id), std::move(entry));
  v.sealed_items.insert_or_assign(std::string(id), std::move(sealed));
  // Makes the next seal write an index that lists the new item.
  v.sealed_index.reset();
}

// Holds a std::function because some of the damages capture a helper lambda, which a plain
// function pointer could not.
struct DamageCase {
  const char* name;
  std::function<void(VaultFile&)> damage;
  const char* error;  // the tampered message; nullptr: an authentication failure
};

TEST(UnlockThreads, FirstErrorInFileOrderOnEveryCount) {
  // Borrows the next item's ciphertext, which is valid base64 but does not match the listed hash.
  // There must be an item at i + 1.
  const auto other_ct = [](VaultFile& f, std::size_t i) { f.items[i].ct = f.items[i + 1].ct; };
  // The paired cases settle which error wins. With a bad hash at 2500 and a bad revision at 70,
  // the revision is reported because 70 comes first, even if another thread meets 2500 sooner. In
  // duplicate_before_own_fault, item 5 repeats item 4 and has a wrong revision too, and the
  // duplicate is named.
  const DamageCase cases[] = {
      {"hash", [&](VaultFile& f) { other_ct(f, 1500); }, "item hash mismatch"},
      {"revision", [](VaultFile& f) { f.items[700].rev += 1; }, "item revision mismatch"},
      {"not_in_index", [](VaultFile& f) { f.items[2999].id = "nope"; }, "item not in index"},
      {"duplicate", [](VaultFile& f) { f.items[900] = f.items[100]; }, "duplicate item"},
      {"missing", [](VaultFile& f) { f.items.erase(f.items.begin() + 10); }, "missing items"},
      {"earliest_of_two", [&](VaultFile& f) { other_ct(f, 2500); f.items[70].rev = 9; }, "item revision mismatch"},
      {"earliest_of_two_late_first", [&](VaultFile& f) { f.items[2600].rev = 9; other_ct(f, 1); }, "item hash mismatch"},
      {"duplicate_before_own_fault", [](VaultFile& f) { f.items[5] = f.items[4]; f.items[5].rev = 7; }, "duplicate item"},
      {"fault_before_missing", [&](VaultFile& f) { f.items.pop_back(); other_ct(f, 2000); }, "item hash mismatch"},
      {"not_base64_first", [](VaultFile& f) { f.items[0].nonce = "%"; }, "item hash mismatch"},
  };
  for (const DamageCase& c : cases) {
    VaultFile file = fixture().file;
    c.damage(file);
    // One thread fixes the expected error by name. The larger counts are then held to that same
    // error through three routes: copied file, moved file, and contents alone.
    auto one = open_vault_with_key(file, key(), "dev-a", "A", true, UnlockOptions{1});
    ASSERT_FALSE(one) << c.name;
    EXPECT_EQ(one.error().kind(), VaultError::Kind::Tampered) << c.name;
    EXPECT_EQ(one.error().message(), c.error) << c.name;
    for (unsigned threads : kThreadCounts) {
      auto many = open_vault_with_key(file, key(), "dev-a", "A", true, UnlockOptions{threads});
      ASSERT_FALSE(many) << c.name << " " << threads;
      EXPECT_EQ(many.error(), one.error()) << c.name << " " << threads;
      auto contents = unlock_vault_items(file, key(), std::nullopt, UnlockOptions{threads});
      ASSERT_FALSE(contents) << c.name << " " << threads;
      EXPECT_EQ(contents.error(), one.error()) << c.name << " " << threads;
      VaultFile given = file;
      auto moved = open_vault_with_key(std::move(given), key(), "dev-a", "A", true, UnlockOptions{threads});
      ASSERT_FALSE(moved) << c.name << " " << threads;
      EXPECT_EQ(moved.error(), one.error()) << c.name << " " << threads;
    }
  }
}

// A value that is no record is reported after every item's own checks: it
// loses to a hash fault of a later item and to missing items, and alone it
// reads as corrupt data (while the item values, which need no record, open).
TEST(UnlockThreads, ValueThatIsNoRecordComesLast) {
  // Opens a vault of its own, because the shared fixture must not be changed.
  UnlockedVault v = std::move(*open_vault_with_key(fixture().file, key(), "dev-a", "A", true));
  add_unreadable_item(v, "00000000-0000-4000-8000-000000000000");  // sorts first
  const VaultFile alone = seal_vault_index(v, kNow + 2);
  VaultFile later_fault = alone;
  // Position 2000 lies far behind the unreadable item, which sorts first. A reader that stopped at
  // the first trouble would report corrupt data here.
  later_fault.items[2000].ct = later_fault.items[2001].ct;
  VaultFile missing = alone;
  // Drops the last item, so the unreadable one at the front is still in the file.
  missing.items.pop_back();
  for (unsigned threads : kThreadCounts) {
    const UnlockOptions opts{threads};
    EXPECT_EQ(open_vault_with_key(alone, key(), "d", "D", true, opts).error().message(), "corrupt data");
    // Stops at the JSON values and builds no typed records, so the numeric type does no harm.
    EXPECT_TRUE(unlock_vault_items(alone, key(), std::nullopt, opts));
    EXPECT_EQ(open_vault_with_key(later_fault, key(), "d", "D", true, opts).error().message(), "item hash mismatch");
    EXPECT_EQ(open_vault_with_key(missing, key(), "d", "D", true, opts).error().message(), "missing items");
  }
}

TEST(UnlockThreads, WrongKeyFailsAuthenticationOnEveryCount) {
  SecretBytes wrong = key();
  // One flipped bit keeps the length right, so the key is tried and fails on the index before the
  // items matter.
  wrong[0] ^= 1;
  for (unsigned threads : kThreadCounts) {
    auto r = open_vault_with_key(fixture().file, wrong, "d", "D", true, UnlockOptions{threads});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VaultError::Kind::Auth);
  }
}

}  // namespace
}  // namespace zu::pass
