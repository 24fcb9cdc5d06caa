// The Secret Service keystore against a real gnome-keyring-daemon on a private
// session bus, against a small fake service (plain transfer only, locked
// items, the KDE name), and with no service at all.
#include "zu/pass/engine/keystore.hpp"

#include <gtest/gtest.h>

#include "bus_names.hpp"
#include "keyring_bus.hpp"
#include "zu/testing/process.hpp"

namespace zu::pass {
namespace {

using test::KeyringBus;
using Kind = KeystoreError::Kind;

// 32 hex digits, the same shape as the identifiers remember_store_id gives.
const std::string kStore = "0123456789abcdef0123456789abcdef";

// Counts up from the seed, wrapping at 256: key_bytes(1) is 1 to 32 and key_bytes(7) is 7 to 38.
// Two different seeds differ at each position, so a value left over from an earlier write can't
// pass for the new one.
std::vector<std::uint8_t> key_bytes(std::uint8_t seed) {
  std::vector<std::uint8_t> k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// Compares length as well as content, so a truncated or padded secret fails too.
bool same(const SecretBytes& a, const std::vector<std::uint8_t>& b) {
  return std::vector<std::uint8_t>(a.begin(), a.end()) == b;
}

// The error name has to be found inside a longer text: it may follow a "GDBus.Error:" prefix, be
// followed by a message, or stand alone.
TEST(Keystore, ClassifiesByTheErrorName) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no", Kind::Unavailable},
      {"org.freedesktop.DBus.Error.NameHasNoOwner: x", Kind::Unavailable},
      {"org.freedesktop.systemd1.ServiceNotFound", Kind::Unavailable},
      {"org.freedesktop.DBus.Error.Spawn.ChildExited: x", Kind::Unavailable},
      {"org.freedesktop.Secret.Error.IsLocked: locked", Kind::Denied},
      {"org.freedesktop.DBus.Error.NoReply: Timeout", Kind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_keyring_error(c.text).kind, c.kind) << c.text;
  // A text without a known error name is kept whole under Other; debug() quotes it and display()
  // gives it bare.
  EXPECT_EQ(classify_keyring_error("boom").debug(), "Other(\"boom\")");
  EXPECT_EQ(classify_keyring_error("boom").display(), "boom");
  EXPECT_EQ(KeystoreError::not_found().display(), "not found");
  EXPECT_EQ(KeystoreError::denied().debug(), "Denied");
}

TEST(Keystore, GnomeKeyringStoresOneItemInAnEncryptedSession) {
  KeyringBus bus(KeyringBus::Service::GnomeKeyring);
  EXPECT_TRUE(secret_store_available());
  // The last argument says whether prompts may be shown. The daemon answers here, so a missing
  // item is NotFound and not Unavailable.
  EXPECT_EQ(keyring_get_secret(kSecretServiceName, kStore, false).error().kind, Kind::NotFound);

  ASSERT_TRUE(keyring_create_item(kSecretServiceName, kStore, key_bytes(1), true));
  // The algorithm is that of the latest session, so it is read right after the call it is meant to
  // describe.
  EXPECT_EQ(last_keyring_algorithm(), kEncryptedAlgorithm);
  ASSERT_TRUE(keyring_create_item(kSecretServiceName, kStore, key_bytes(7), true));  // replaces
  // Counted by secret-tool from outside the code under test: two creates for one store leave one
  // item, not two.
  EXPECT_EQ(bus.program_items(), 1);

  auto got = keyring_get_secret(kSecretServiceName, kStore, false);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_TRUE(same(*got, key_bytes(7)));
  EXPECT_EQ(last_keyring_algorithm(), kEncryptedAlgorithm);
  // Same service, another store identifier: the item above must not match merely because it
  // belongs to the same program.
  EXPECT_TRUE(keyring_get_secret(kSecretServiceName, "ffffffffffffffffffffffffffffffff", false).error().kind ==
              Kind::NotFound);

  auto read = read_keyring_key(kStore, false);
  ASSERT_TRUE(read);
  EXPECT_TRUE(same(*read, key_bytes(7)));
  EXPECT_EQ(read_all_keyring_keys(kStore, false).size(), 1u);

  ASSERT_TRUE(keyring_delete_item(kSecretServiceName, kStore));
  EXPECT_EQ(bus.program_items(), 0);
  EXPECT_EQ(keyring_get_secret(kSecretServiceName, kStore, false).error().kind, Kind::NotFound);
}

// The bus itself works here, but nobody owns a secret service name. Reads and writes report
// Unavailable even with prompts allowed, while deleting succeeds because there is nothing left to
// remove.
TEST(Keystore, NoServiceIsUnavailableAndDeletingSucceeds) {
  KeyringBus bus(KeyringBus::Service::None);
  EXPECT_EQ(keyring_get_secret(kSecretServiceName, kStore, true).error().kind, Kind::Unavailable);
  EXPECT_EQ(keyring_create_item(kSecretServiceName, kStore, key_bytes(1), true).error().kind, Kind::Unavailable);
  EXPECT_TRUE(keyring_delete_item(kSecretServiceName, kStore));
  EXPECT_EQ(read_keyring_key(kStore, true).error().kind, Kind::Unavailable);
  EXPECT_TRUE(read_all_keyring_keys(kStore, true).empty());
  EXPECT_TRUE(probe_secret_store().empty());
  EXPECT_FALSE(secret_store_available());
}

TEST(Keystore, NoSessionBusIsUnavailable) {
  // No socket is behind this address, so the connection itself fails, one step earlier than in the
  // test above; callers still get the same kind and the same successful delete.
  zu::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zu-bus");
  EXPECT_EQ(keyring_get_secret(kSecretServiceName, kStore, true).error().kind, Kind::Unavailable);
  EXPECT_TRUE(keyring_delete_item(kSecretServiceName, kStore));
  EXPECT_FALSE(secret_service_on_session_bus(kSecretServiceName));
}

TEST(Keystore, PlainOnlyWhenTheServiceRefusesEncryption) {
  KeyringBus bus(KeyringBus::Service::Fake, {"org.freedesktop.secrets"});
  ASSERT_TRUE(keyring_create_item(kSecretServiceName, kStore, key_bytes(3), true));
  EXPECT_EQ(last_keyring_algorithm(), "plain");
  auto got = keyring_get_secret(kSecretServiceName, kStore, false);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_TRUE(same(*got, key_bytes(3)));
  // fake_output() hands out each line once and stops after 200 ms of silence, so it is called
  // once, after both the write and the read, and kept for the three searches.
  const auto seen = bus.fake_output();
  EXPECT_NE(seen.find("OpenSession " + std::string(kEncryptedAlgorithm)), std::string::npos);
  EXPECT_NE(seen.find("OpenSession plain"), std::string::npos);
  EXPECT_NE(seen.find("Close"), std::string::npos);
}

TEST(Keystore, LockedItemWithoutPromptsIsDeniedAndShowsNoPrompt) {
  // An item argument is the store identifier, a colon and the secret in hex: 64 digits make a
  // 32-byte key.
  KeyringBus bus(KeyringBus::Service::Fake,
                 {"--locked", "--item=" + kStore + ":" + std::string(64, 'a'), "org.freedesktop.secrets"});
  EXPECT_EQ(keyring_get_secret(kSecretServiceName, kStore, false).error().kind, Kind::Denied);
  // This also drains the first read's lines, so a Prompt found further down can only come from the
  // second read.
  EXPECT_EQ(bus.fake_output().find("Prompt"), std::string::npos);
  // With prompts the prompt completes dismissed; the item stays locked.
  EXPECT_EQ(keyring_get_secret(kSecretServiceName, kStore, true).error().kind, Kind::Denied);
  const auto seen = bus.fake_output();
  EXPECT_NE(seen.find("Prompt"), std::string::npos);
  // The second read did call GetSecret although no prompt had unlocked the item.
  EXPECT_NE(seen.find("GetSecret"), std::string::npos);
}

TEST(Keystore, AKeyOnlyUnderKsecretdIsFoundThroughTheProbe) {
  KeyringBus bus(KeyringBus::Service::Fake, {"--item=" + kStore + ":" + std::string(64, 'b'), "org.kde.ksecretd"});
  // The probe returns service names beyond the standard one, which nobody owns on this bus.
  EXPECT_EQ(probe_secret_store(), std::vector<std::string>{"org.kde.ksecretd"});
  EXPECT_TRUE(secret_store_available());
  std::vector<std::string> notes;
  auto got = read_keyring_key(kStore, false, [&](std::string_view n) { notes.emplace_back(n); });
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->size(), 32u);
  // The whole vector is compared, so the note must come exactly once and with this text.
  EXPECT_EQ(notes, std::vector<std::string>{"recordar: entrada encontrada en otro llavero (ksecretd)"});
  EXPECT_EQ(read_all_keyring_keys(kStore, false).size(), 1u);
  // With the probe off, only the standard name is left to ask, and it has no owner: the key is
  // still on the bus, yet the read ends as Unavailable.
  zu::testing::ScopedEnv off("ZU_SECRET_PROBE", "off");
  EXPECT_TRUE(probe_secret_store().empty());
  EXPECT_EQ(read_keyring_key(kStore, false).error().kind, Kind::Unavailable);
}

TEST(Keystore, WithoutADefaultCollectionALoginOneIsMadeThroughItsPrompt) {
  KeyringBus bus(KeyringBus::Service::Fake, {"--no-default", "org.freedesktop.secrets"});
  // Without prompts the collection can't be made, so the write is denied; the same call with
  // prompts then succeeds.
  EXPECT_EQ(keyring_create_item(kSecretServiceName, kStore, key_bytes(4), false).error().kind, Kind::Denied);
  ASSERT_TRUE(keyring_create_item(kSecretServiceName, kStore, key_bytes(4), true));
  const auto seen = bus.fake_output();
  // Refused without a prompt, then made through one, and only then the item.
  const auto second = seen.find("CreateCollection Login default", seen.find("CreateCollection Login default") + 1);
  // Must hold before going on, since the searches below start from this position. Starting one
  // past the first match is what finds the second request.
  ASSERT_NE(second, std::string::npos) << seen;
  EXPECT_LT(second, seen.find("Prompt\n", second)) << seen;
  // CreateItem is searched from the very start of the output, so this also shows that the refused
  // first call made no item.
  EXPECT_LT(seen.find("Prompt\n", second), seen.find("CreateItem")) << seen;
  // Needed beside the comparison above: a missing CreateItem gives npos, the largest position, and
  // the less-than check would pass.
  EXPECT_NE(seen.find("CreateItem"), std::string::npos) << seen;
  auto got = keyring_get_secret(kSecretServiceName, kStore, false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(same(*got, key_bytes(4)));
}

TEST(Keystore, OneDaemonServingBothNamesIsAskedOnce) {
  // One process owns both names, so the KDE name leads to no second keyring and the probe leaves
  // it out.
  KeyringBus bus(KeyringBus::Service::Fake, {"org.freedesktop.secrets", "org.kde.ksecretd"});
  EXPECT_TRUE(probe_secret_store().empty());
}

// The probe the keyring reads go through: ksecretd is named when someone other
// than the owner of the standard name owns it.
TEST(Keystore, TheProbeNamesKsecretdByItsOwner) {
  KeyringBus bus(KeyringBus::Service::None);
  // Read after the bus is built, because its constructor puts the private address into this
  // process's environment.
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  using NameOwner = test::BusNameOwner;
  EXPECT_TRUE(probe_secret_store().empty());  // nobody, nothing activatable
  {
    // Both names belong to one owner here, and the block ends it before the next owner asks for
    // the KDE name.
    NameOwner both(address, "org.kde.ksecretd");
    both.own("org.freedesktop.secrets");
    EXPECT_TRUE(probe_secret_store().empty());
  }
  NameOwner kde(address, "org.kde.ksecretd");
  EXPECT_EQ(probe_secret_store(), std::vector<std::string>{"org.kde.ksecretd"});
  // A separate owner for the standard name: both names are now taken, as in the block above, but
  // by different owners, so ksecretd is still listed.
  NameOwner other(address, "org.freedesktop.secrets");
  EXPECT_EQ(probe_secret_store(), std::vector<std::string>{"org.kde.ksecretd"});
}

}  // namespace
}  // namespace zu::pass
