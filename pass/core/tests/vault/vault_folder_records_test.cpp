// The folder load reads values only where copies disagree. On a table of
// sibling sets it must leave the open vault exactly as the merge of every
// copy's opened values does (the public value-based functions, kept here as
// the reference): same items, index, sealed records, conflict copies,
// rollbacks and header decision.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "vault/vault_fixture.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/folder.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using testing_vault::fast_kdf;
using testing_vault::sample_item;

// Milliseconds since the Unix epoch. The tests state every time as an offset from it, so the order
// of two edits can be read off the numbers: kNow + 5 is older than kNow + 10.
constexpr std::int64_t kNow = 1765800000000;
constexpr std::string_view kCopyB = "zupass-vault (Zu Sync B 2026-12-15 101500).zupass";
constexpr std::string_view kCopyC = "zupass-vault (Zu Sync C 2026-12-15 101501).zupass";

// Opens with the vault key itself, so the caller needs no password. The bytes must parse and open
// under that key, because both results are dereferenced after their check. The one string serves
// as both device arguments.
UnlockedVault open_bytes(std::string_view bytes, const SecretBytes& key, std::string device) {
  auto file = parse_vault_file(bytes);
  EXPECT_TRUE(file);
  auto v = open_vault_with_key(*file, key, device, device, true);
  EXPECT_TRUE(v);
  return std::move(*v);
}

// The vault is not const because sealing can change it. The main test relies on that effect and
// calls this once just to bring the reference in step.
std::string bytes_of_vault(UnlockedVault& v, std::int64_t now) { return serialize_sealed_vault(v, now); }

// Copies the item, changes the copy and puts it back as an edit made at `now` by v's device. The
// id must exist, since the found pointer is dereferenced at once.
void set_notes(UnlockedVault& v, std::string_view id, std::string_view notes, std::int64_t now) {
  VaultItem item = *find_vault_item(v, id);
  item.notes = SecretString(notes);
  put_vault_item(v, std::move(item), now);
}

// The open vault "dev-a" and the files of its folder, in name order.
struct Scene {
  UnlockedVault vault;
  std::vector<std::pair<std::string, std::string>> files;
};

// A vault of six items saved once as the main file; b and c open that file.
struct Start {
  UnlockedVault a, b, c;
  std::string main;
  // A copy of a's vault key, kept apart because the cases move `a` into their Scene.
  SecretBytes key;
};

// The order matters: the items are put and saved before b and c are opened, so all three vaults
// descend from one saved state. Edits made on them afterwards are concurrent, as no device has
// seen another's.
Start start() {
  Start s;
  auto v = create_vault_file("pw", fast_kdf(), std::nullopt, "dev-a", "A", kNow);
  EXPECT_TRUE(v);
  s.a = std::move(*v);
  std::vector<VaultItem> items;
  for (int i = 0; i < 6; ++i) items.push_back(sample_item("item-" + std::to_string(i), ItemType::Login, "n"));
  put_vault_items(s.a, std::move(items), kNow + 1);
  s.key = *s.a.vault_key;
  s.main = bytes_of_vault(s.a, kNow + 2);
  s.b = open_bytes(s.main, s.key, "dev-b");
  s.c = open_bytes(s.main, s.key, "dev-c");
  return s;
}

using Case = std::pair<std::string, std::function<Scene(Start&)>>;

// Each entry pairs a name for the trace with a function that turns a fresh Start into a Scene. The
// functions capture main_name by value because they outlive this call. TableMakesConflictCopies
// picks the entry at index 2, so the order of the table counts.
std::vector<Case> cases() {
  const auto main_name = std::string(kMainVaultName);
  return {
      {"identical copies",
       [=](Start& s) {
         return Scene{std::move(s.a), {{main_name, s.main}, {std::string(kCopyB), s.main}}};
       }},
      {"edits on different items",
       [=](Start& s) {
         // Each item has one editor, so no two new versions compete. The open vault itself has no
         // edits.
         set_notes(s.b, "item-1", "from b", kNow + 10);
         set_notes(s.c, "item-2", "from c", kNow + 11);
         return Scene{std::move(s.a),
                      {{main_name, s.main},
                       {std::string(kCopyB), bytes_of_vault(s.b, kNow + 12)},
                       {std::string(kCopyC), bytes_of_vault(s.c, kNow + 13)}}};
       }},
      {"concurrent edits of one item, the open vault's unsaved",
       [=](Start& s) {
         // Three versions of item-1 grow from one ancestor, and a's exists only in memory, since
         // the main file still holds the first state. One version can win, which leaves two losers
         // to become conflict copies.
         set_notes(s.a, "item-1", "from a", kNow + 10);
         set_notes(s.b, "item-1", "from b", kNow + 11);
         set_notes(s.c, "item-1", "from c", kNow + 12);
         return Scene{std::move(s.a),
                      {{main_name, s.main},
                       {std::string(kCopyB), bytes_of_vault(s.b, kNow + 13)},
                       {std::string(kCopyC), bytes_of_vault(s.c, kNow + 14)}}};
       }},
      {"concurrent edits to the same text",
       [=](Start& s) {
         // The notes agree while the devices and edit times differ, so the copies disagree in
         // their entries but not in the text.
         set_notes(s.a, "item-1", "same", kNow + 10);
         set_notes(s.b, "item-1", "same", kNow + 11);
         return Scene{std::move(s.a), {{main_name, s.main}, {std::string(kCopyB), bytes_of_vault(s.b, kNow + 12)}}};
       }},
      {"saved main against a concurrent sibling",
       [=](Start& s) {
         set_notes(s.a, "item-1", "from a", kNow + 10);
         // Taken before s.a is moved into the Scene, so the main file already holds a's edit. b's
         // rival edit is older by the clock (kNow + 5 against kNow + 10), yet neither device has
         // seen the other's.
         std::string saved = bytes_of_vault(s.a, kNow + 11);
         set_notes(s.b, "item-1", "from b", kNow + 5);
         return Scene{std::move(s.a),
                      {{main_name, std::move(saved)}, {std::string(kCopyB), bytes_of_vault(s.b, kNow + 12)}}};
       }},
      {"main of another device, sibling holds the open vault's item",
       [=](Start& s) {
         // The open vault has no edits. Its first version of item-2 is still in copy B, while the
         // main file has c's newer one, and item-3 is the other way round.
         set_notes(s.c, "item-2", "from c", kNow + 10);
         set_notes(s.b, "item-3", "from b", kNow + 11);
         return Scene{std::move(s.a),
                      {{main_name, bytes_of_vault(s.c, kNow + 12)},
                       {std::string(kCopyB), bytes_of_vault(s.b, kNow + 13)}}};
       }},
      {"deletions and tombstones",
       [=](Start& s) {
         // Three orders of deletion and edit: item-3 is deleted at +10 and edited later at +20,
         // item-4 is edited at +5 and deleted later at +11, and item-5 is deleted by c with no
         // rival edit.
         delete_vault_item(s.b, "item-3", kNow + 10);
         set_notes(s.c, "item-3", "edited after", kNow + 20);
         delete_vault_item(s.a, "item-4", kNow + 11);
         set_notes(s.b, "item-4", "edited before", kNow + 5);
         delete_vault_item(s.c, "item-5", kNow + 12);
         return Scene{std::move(s.a),
                      {{main_name, s.main},
                       {std::string(kCopyB), bytes_of_vault(s.b, kNow + 21)},
                       {std::string(kCopyC), bytes_of_vault(s.c, kNow + 22)}}};
       }},
      {"missing and extra items",
       [=](Start& s) {
         put_vault_item(s.b, sample_item("item-b", ItemType::Note, "b"), kNow + 10);
         put_vault_item(s.a, sample_item("item-a", ItemType::Card, "a"), kNow + 11);
         // The main file lacks both new items; the unreadable copy is ignored.
         return Scene{std::move(s.a),
                      {{main_name, s.main},
                       {std::string(kCopyB), bytes_of_vault(s.b, kNow + 12)},
                       {std::string(kCopyC), "not a vault"}}};
       }},
  };
}

// The parts of a load's result that the reference can also give, compared one by one with those of
// load_vault_dir.
struct Outcome {
  std::vector<std::string> conflict_copies;
  std::vector<std::string> rollback_devices;
  bool header_changed = false;
};

// The value-based reference: every copy opened to values, merged, installed.
Outcome reference_load(UnlockedVault& v, const Scene& scene, std::int64_t now) {
  std::vector<NamedContents> copies;
  for (const auto& [name, bytes] : scene.files) {
    auto file = parse_vault_file(bytes);
    // A file that does not parse or open is left out, to match the load, which ignores such
    // siblings.
    if (!file) continue;
    auto contents = unlock_vault_items(*file, *v.vault_key, std::nullopt);
    if (contents) copies.emplace_back(name, std::move(*contents));
  }
  // Handed to the merge so that a record it has to make anew is sealed by the reference vault. It
  // holds v by reference and is used before the merged state is installed.
  const SealItemValue seal = [&v](std::string_view id, const json::SecretValue& value) {
    return seal_item_value(v, id, value);
  };
  SiblingMergeResult merged = merge_sibling_vaults(vault_contents_of(v), std::move(copies), v.device_id, now, seal);
  // Only the state is moved out of the result, so its other members can still be read below.
  EXPECT_TRUE(apply_merged_vault(v, std::move(merged.state)));
  return Outcome{merged.conflict_copies, merged.rollback_devices, merged.header_changed};
}

IndexV2 without_conflict_hashes(IndexV2 index, const std::vector<std::string>& copies) {
  // Conflict copies are sealed with new nonces on each side, so their hashes cannot be compared
  // and are blanked in both indexes. `at` throws when a reported copy is not in the index, so its
  // presence is checked too.
  for (const std::string& id : copies) index.items.at(id).h.clear();
  return index;
}

TEST(FolderLoadRecords, SameMergedVaultAsTheValues) {
  for (const auto& [name, make] : cases()) {
    SCOPED_TRACE(name);
    // Made anew for each case, because a case edits the vaults and moves one of them away.
    Start s = start();
    const SecretBytes key = s.key;
    Scene scene = make(s);
    // Two identical open vaults: the one the load changes, and the reference.
    const std::string open_file = bytes_of_vault(scene.vault, kNow + 30);
    UnlockedVault ref = open_bytes(open_file, key, "dev-a");
    UnlockedVault got = open_bytes(open_file, key, "dev-a");

    zu::testing::TempDir dir;
    for (const auto& [file, bytes] : scene.files) {
      std::ofstream(dir.path() / file, std::ios::binary) << bytes;
    }
    // Later than every time used in the table, and the same for the load and the reference, so
    // that no difference comes from the clock.
    const std::int64_t now = kNow + 1000;
    auto loaded = load_vault_dir(got, dir.path(), now);
    ASSERT_TRUE(loaded);
    // Works from the bytes in the scene, not from the folder, so it does not matter that the load
    // may already have deleted siblings there.
    const Outcome want = reference_load(ref, scene, now);
    // Writing the main file seals the index as one more change.
    if (loaded->wrote_main) bytes_of_vault(ref, now);

    EXPECT_EQ(loaded->conflict_copies, want.conflict_copies);
    EXPECT_EQ(loaded->rollback_devices, want.rollback_devices);
    EXPECT_EQ(loaded->header_changed, want.header_changed);
    EXPECT_EQ(got.items, ref.items);
    const IndexV2 gi = without_conflict_hashes(got.index, want.conflict_copies);
    const IndexV2 ri = without_conflict_hashes(ref.index, want.conflict_copies);
    EXPECT_TRUE(index_equal(gi, ri));
    EXPECT_EQ(got.index.counter, ref.index.counter);
    // Equal sizes, together with the lookup of each reference id below, show that both sides hold
    // the same set of ids.
    ASSERT_EQ(got.sealed_items.size(), ref.sealed_items.size());
    for (const auto& [id, sealed] : ref.sealed_items) {
      const bool copy = std::find(want.conflict_copies.begin(), want.conflict_copies.end(), id) !=
                        want.conflict_copies.end();
      // Conflict copies are sealed afresh (new nonces); every other record is carried as it was.
      if (!copy) {
        EXPECT_EQ(got.sealed_items.at(id), sealed) << id;
      }
    }
    // The written main file opens to the same vault.
    std::ifstream in(dir.path() / std::string(kMainVaultName), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    // Read back from the disk, so the check covers the stored bytes and not just the memory. It
    // also holds for a case where the load has nothing to write: then the main file already there
    // must match.
    UnlockedVault again = open_bytes(written, key, "dev-a");
    EXPECT_EQ(again.items, got.items);
  }
}

// The table reaches the paths it is meant to: conflict copies are made.
TEST(FolderLoadRecords, TableMakesConflictCopies) {
  Start s = start();
  const SecretBytes key = s.key;
  // The case with three editors of item-1, which must give two losing versions.
  Scene scene = cases()[2].second(s);
  zu::testing::TempDir dir;
  for (const auto& [file, bytes] : scene.files) std::ofstream(dir.path() / file, std::ios::binary) << bytes;
  auto loaded = load_vault_dir(scene.vault, dir.path(), kNow + 1000);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->conflict_copies.size(), 2u);
}

}  // namespace
}  // namespace zu::pass
