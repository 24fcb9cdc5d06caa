// Reading a decrypted index leaves none of its texts in freed memory: every
// block freed while the reader runs is searched for them. (The records it
// returns keep their own copies; those are not looked at here.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "testing/heap_hooks.hpp"
#include "zu/pass/records/index.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {
namespace {

using testing_heap::ScopedFreeObserver;

// Longer than any short-string buffer, so each lives in a heap block.
constexpr const char* kItemId = "item-id-marker-4f1c2a9e-0d7b-4c35-8e2f";
constexpr const char* kTombstoneId = "tombstone-id-marker-77c0e5d1-2b4a";
constexpr const char* kFolderId = "folder-id-marker-9a3e6b20-51cd";
constexpr const char* kFolderName = "Folder name marker: Bank accounts";
constexpr const char* kDeviceId = "device-id-marker-0e8d4f71-aa26";
constexpr const char* kDeviceName = "Device name marker: Ana's laptop";
constexpr const char* kExtraText = "Extra member marker: kept as it came";
constexpr const char* kMarkers[] = {kItemId, kTombstoneId, kFolderId, kFolderName, kDeviceId, kDeviceName, kExtraText};

std::atomic<int> g_found{0};

void look_for_markers(const unsigned char* block, std::size_t size) {
  for (const char* m : kMarkers) {
    if (::memmem(block, size, m, std::strlen(m)) != nullptr) g_found.fetch_add(1);
  }
}

IndexV2 marked_index() {
  IndexV2 index;
  index.counter = 3;
  const VersionVector vv{{kDeviceId, 2}};
  index.items[kItemId] = ItemEntry{1, "aGFzaA==", 10, kDeviceId, vv, {}};
  index.items[kItemId].extra["note"] = kExtraText;
  index.tombstones[kTombstoneId] = Tombstone{11, kDeviceId, vv, {}};
  index.folders[kFolderId] = FolderEntry{kFolderName, 0, 12, kDeviceId, vv, {}};
  index.keys = KeysEntry{13, kDeviceId, {}};
  index.devices[kDeviceId] = Device{2, kDeviceName, 14, {}};
  index.extra["future"] = json::SecretValue::array({kExtraText, 1});
  return index;
}

TEST(IndexWipe, ReadingTheIndexFreesOnlyWipedBlocks) {
  const IndexV2 index = marked_index();
  const SecretString v2_text = serialize_index_v2(index);
  const SecretString v1_text = serialize_index_v1(index_v1_from_v2(index, 20));
  std::optional<IndexV2> v2;
  std::optional<IndexV1> v1;
  g_found = 0;
  {
    const ScopedFreeObserver watch(look_for_markers);
    auto read_v2 = deserialize_index_v2(v2_text.view());
    ASSERT_TRUE(read_v2) << read_v2.error().text();
    v2 = std::move(*read_v2);
    auto read_v1 = deserialize_index_v1(v1_text.view());
    ASSERT_TRUE(read_v1) << read_v1.error().text();
    v1 = std::move(*read_v1);
  }
  EXPECT_EQ(g_found.load(), 0);
  EXPECT_EQ(*v2, index);
  EXPECT_EQ(v1->folders.at(0).name, kFolderName);
}

// The same through opening a sealed vault file, where the index text is
// decrypted and read.
TEST(IndexWipe, OpeningAVaultFreesNoIndexText) {
  auto vault = create_vault_file("pw", new_kdf_params(8192, 1, 1), std::nullopt, kDeviceId, kDeviceName,
                                 1'700'000'000'000);
  ASSERT_TRUE(vault);
  save_folder(*vault, kFolderId, kFolderName, 0, 1'700'000'000'001);
  const VaultFile file = seal_vault_index(*vault, 1'700'000'000'002);
  std::optional<VaultContents> contents;
  g_found = 0;
  {
    const ScopedFreeObserver watch(look_for_markers);
    auto opened = unlock_vault_items(file, *vault->vault_key, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    contents = std::move(*opened);
  }
  EXPECT_EQ(g_found.load(), 0);
  EXPECT_EQ(contents->index.folders.at(kFolderId).name, kFolderName);
  EXPECT_EQ(contents->index.devices.at(kDeviceId).name, kDeviceName);
}

}  // namespace
}  // namespace zu::pass
