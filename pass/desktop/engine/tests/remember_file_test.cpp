// remember.bin: the store identifier, the Blob's exact form, sealing and
// opening, the file's mode, and reading it back with the keyring's key.
#include "zu/pass/engine/remember_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "keyring_bus.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using K = RememberError::Kind;

// Starts at seed * 7 and counts up, cut to 8 bits: bytes(1) is 7 to 38, bytes(2) is 14 to 45. A
// shorter n gives a prefix of the same run, so bytes(1, 31) is bytes(1) without its last byte.
std::vector<std::uint8_t> bytes(std::uint8_t seed, std::size_t n = 32) {
  std::vector<std::uint8_t> k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return k;
}

// Replaces what the file held. The stream is a temporary, so the text is flushed and the file
// closed before the next statement reads it.
void write_text(const fs::path& p, std::string_view t) { std::ofstream(p, std::ios::binary) << t; }

TEST(RememberFile, StoreIdFollowsTheCanonicalFolder) {
  zu::testing::TempDir dir("zu-remember");
  const fs::path real = dir.path() / "data";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir.path() / "link");
  const auto id = remember_store_id(real);
  EXPECT_EQ(id.size(), 32u);
  // The expected value is worked out here from the canonical path: the first 32 of the digest's 64
  // hex digits.
  const auto want = hex_encode(crypto::sha256("zupass-remember-v1|" + fs::canonical(real).string())).substr(0, 32);
  EXPECT_EQ(id, want);
  EXPECT_EQ(remember_store_id(dir.path() / "link"), id);
  // The link resolves to the data folder, ".." leads to its parent and "data" back down, so this
  // is the same folder and the same identifier.
  EXPECT_EQ(remember_store_id(dir.path() / "link" / ".." / "data"), id);
  // A folder that is gone is taken as written.
  EXPECT_EQ(remember_store_id("/nonexistent/zu"), hex_encode(crypto::sha256("zupass-remember-v1|/nonexistent/zu")).substr(0, 32));
  EXPECT_NE(remember_store_id(dir.path()), id);
}

TEST(RememberFile, SealedBlobHasItsMembersInOrderAndOpensOnlyWhereSealed) {
  const auto device = bytes(1), vault = bytes(2);
  const std::string store(32, 'a');
  const auto text = seal_remember_blob(device, vault, store, "vault-1");
  EXPECT_TRUE(text.starts_with("{\"v\":1,\"vaultId\":\"vault-1\",\"n\":\"")) << text;
  // Equal inputs must still give different texts; a constant nonce would make them equal.
  EXPECT_NE(text, seal_remember_blob(device, vault, store, "vault-1"));  // fresh nonce
  auto blob = parse_remember_blob(text);
  ASSERT_TRUE(blob);
  auto n = base64_decode(blob->nonce).value();
  auto c = base64_decode(blob->ciphertext).value();
  EXPECT_EQ(n.size(), 12u);
  // The 32 bytes of the vault key and 16 that sealing adds.
  EXPECT_EQ(c.size(), 48u);
  auto key = open_remember_blob(device, n, c, store, "vault-1");
  ASSERT_TRUE(key);
  EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()), vault);
  // From here on each call changes a single input of the successful one above, so each refusal has
  // one cause: the device key, the store, the vault, then a device key and a nonce one byte short.
  EXPECT_FALSE(open_remember_blob(bytes(9), n, c, store, "vault-1"));
  EXPECT_FALSE(open_remember_blob(device, n, c, std::string(32, 'b'), "vault-1"));
  EXPECT_FALSE(open_remember_blob(device, n, c, store, "vault-2"));
  EXPECT_FALSE(open_remember_blob(bytes(1, 31), n, c, store, "vault-1"));
  EXPECT_FALSE(open_remember_blob(device, bytes(1, 11), c, store, "vault-1"));
  // A sealed value of another length never counts as a vault key.
  const auto short_text = seal_remember_blob(device, bytes(2, 31), store, "vault-1");
  // The short value seals and parses like a good one; only opening, with the right key, store and
  // vault, turns it down.
  auto sb = parse_remember_blob(short_text).value();
  EXPECT_FALSE(open_remember_blob(device, base64_decode(sb.nonce).value(), base64_decode(sb.ciphertext).value(), store,
                                  "vault-1"));
}

TEST(RememberFile, ParsingNeedsEachMemberOnceAndVersionOne) {
  // Unknown members are let through, and the lengths of n and c aren't judged here: "AA==" decodes
  // to a single byte, far from a real nonce.
  EXPECT_TRUE(parse_remember_blob(R"({"v":1,"vaultId":"x","n":"AA==","c":"AA==","extra":[1]})"));
  // The version must be the integer 1 as written: the string "1" and the number 1.0 are both
  // refused. A repeated member is refused even when both values agree.
  for (const char* bad : {R"({"vaultId":"x","n":"AA==","c":"AA=="})", R"({"v":1,"v":1,"vaultId":"x","n":"","c":""})",
                          R"({"v":2,"vaultId":"x","n":"","c":""})", R"({"v":"1","vaultId":"x","n":"","c":""})",
                          R"({"v":1.0,"vaultId":"x","n":"","c":""})", R"({"v":1,"vaultId":3,"n":"","c":""})",
                          R"([1,"x","",""])", "not json", ""})
    EXPECT_FALSE(parse_remember_blob(bad)) << bad;
}

TEST(RememberFile, WrittenPrivateThroughItsTemporaryFile) {
  zu::testing::TempDir dir("zu-remember");
  const fs::path data = dir.path() / "a" / "data";
  // Neither "a" nor "data" exists yet, so writing also has to create the folders.
  ASSERT_TRUE(write_remember_file(data, "{}"));
  struct stat st{};
  ASSERT_EQ(::stat((data / "remember.bin").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: owner only, for the file and,
  // below, for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(data / "remember.bin.tmp"));
  erase_remember_file(data);
  EXPECT_FALSE(fs::exists(data / "remember.bin"));
  erase_remember_file(data);  // nothing there: nothing happens
}

TEST(RememberFile, ReadingTellsTheCausesApart) {
  zu::testing::TempDir dir("zu-remember");
  zu::testing::ScopedEnv env;
  // Both settings are needed to keep the result independent of any keyring on the machine running
  // the test.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zu-bus").set("ZU_SECRET_PROBE", "off");
  const fs::path data = dir.path();
  EXPECT_EQ(read_remember_file(data, "v", false).error().kind, K::NoFile);
  // A folder can't be read as a file even by root, whom permission bits would not stop.
  fs::create_directory(data / "remember.bin");  // there, but not readable as a file
  auto unreadable = read_remember_file(data, "v", false);
  EXPECT_EQ(unreadable.error().kind, K::Unreadable);
  EXPECT_TRUE(unreadable.error().debug().starts_with("Unreadable(")) << unreadable.error().debug();
  // The folder has to go first, or the file of the same name could not be written.
  fs::remove(data / "remember.bin");
  write_text(data / "remember.bin", "garbage");
  EXPECT_EQ(read_remember_file(data, "v", false).error().debug(), "Corrupt");
  const auto store = remember_store_id(data);
  write_text(data / "remember.bin", seal_remember_blob(bytes(1), bytes(2), store, "other"));
  // The vault identifier is compared before the keyring is asked: with no bus to reach, asking
  // first would have given Store(Unavailable).
  EXPECT_EQ(read_remember_file(data, "v", false).error().debug(), "OtherVault");
  write_text(data / "remember.bin", seal_remember_blob(bytes(1), bytes(2), store, "v"));
  // Only a well-formed blob for the right vault gets as far as the keyring, whose own error is
  // then wrapped in Store.
  EXPECT_EQ(read_remember_file(data, "v", false).error().debug(), "Store(Unavailable)");
}

TEST(RememberFile, OpensWithTheKeyringsKey) {
  test::KeyringBus bus(test::KeyringBus::Service::GnomeKeyring);
  zu::testing::ScopedEnv env("ZU_SECRET_PROBE", "off");
  zu::testing::TempDir dir("zu-remember");
  const auto store = remember_store_id(dir.path());
  write_text(dir.path() / "remember.bin", seal_remember_blob(bytes(1), bytes(2), store, "v"));
  // The file is good and the daemon answers, but no device key has been stored for this folder
  // yet.
  EXPECT_EQ(read_remember_file(dir.path(), "v", false).error().debug(), "Store(NotFound)");
  ASSERT_TRUE(keyring_create_item(kSecretServiceName, store, bytes(1), true));
  auto key = read_remember_file(dir.path(), "v", false);
  ASSERT_TRUE(key) << key.error().debug();
  // What comes back is the vault key sealed in the file, not the device key held by the keyring.
  EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()), bytes(2));
  // This replaces the device key, so the unchanged file no longer opens; that is reported as
  // Corrupt, just like text that doesn't parse.
  ASSERT_TRUE(keyring_create_item(kSecretServiceName, store, bytes(5), true));
  EXPECT_EQ(read_remember_file(dir.path(), "v", false).error().debug(), "Corrupt");
}

}  // namespace
}  // namespace zu::pass
