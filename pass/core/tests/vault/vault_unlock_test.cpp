// The life of a vault: created, filled, saved, opened with either secret,
// re-keyed; and the integrity checks that a damaged or altered file meets.
#include "zu/pass/vault/unlock.hpp"

#include <gtest/gtest.h>

#include "vault/vault_fixture.hpp"
#include "zu/encoding.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/recovery.hpp"
#include "zu/pass/vault/secrets.hpp"
#include "zu/clock.hpp"
#include "zu/random.hpp"

namespace zu::pass {
namespace {

using testing_vault::fast_kdf;
using testing_vault::sample_item;

// All times are milliseconds counted from this fixed moment, so the tests can foretell each stored
// time exactly, such as kNow + 5000 for a password change.
constexpr std::int64_t kNow = 1700000000000;
// Equal text, different bytes: composed ä is C3 A4, decomposed it is the letter a (61) followed by
// CC 88. A vault made with one and opened with the other shows that the password is normalised
// before the key is derived from it.
const std::string kNfcPassword = "P\xC3\xA4ssw\xC3\xB6rd caf\xC3\xA9";    // ä ö é composed
// A hex escape swallows every hex digit that follows it, so a letter from a to f right after an
// escape would need a split literal.
const std::string kNfdPassword = "Pa\xCC\x88ssw" "o\xCC\x88rd cafe\xCC\x81";  // the same, decomposed

// Sealing draws a random nonce, so two saves can match byte for byte only when the vault still
// holds its cached sealed index. Tests that edit the index by hand must reset that cache first, or
// the old index is written again.
std::string save(UnlockedVault& v, std::int64_t now = kNow + 1000) {
  return serialize_vault_file(seal_vault_index(v, now));
}

// ASSERT macros need a void function, so a parse error is recorded as a non-fatal failure and an
// empty file is returned. The test then runs on, and later failures may be mere consequences of
// this one.
VaultFile parse(const std::string& bytes) {
  auto f = parse_vault_file(bytes);
  if (!f) ADD_FAILURE() << f.error().text();
  return f ? std::move(*f) : VaultFile{};
}

// The fatal check keeps r.error() from being read on a result that holds a vault. It leaves only
// this helper; the calling test goes on with its next line.
void expect_error(const VaultResult<UnlockedVault>& r, const VaultError& e) {
  ASSERT_FALSE(r) << "opened";
  EXPECT_EQ(r.error(), e) << r.error().text();
}

// Gives each test its own vault with four items of different types, in three matching forms: open
// in memory, as saved text, and parsed back. Tests may change vault_ freely, since googletest
// builds a new fixture object for every test.
class VaultLife : public testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so the tests can take the vault
  // for granted.
  void SetUp() override {
    secret_ = random_secret(19);
    auto v = create_vault_file(kNfcPassword, fast_kdf(), ByteSpan(secret_), "dev-a", "Laptop", kNow);
    ASSERT_TRUE(v) << v.error().text();
    vault_ = std::move(*v);
    put_vault_item(vault_, sample_item("id-login", ItemType::Login, "Mail"), kNow + 1);
    put_vault_item(vault_, sample_item("id-card", ItemType::Card, "Visa"), kNow + 2);
    put_vault_item(vault_, sample_item("id-note", ItemType::Note, "Diary"), kNow + 3);
    put_vault_item(vault_, sample_item("id-ident", ItemType::Identity, "Me"), kNow + 4);
    // The save has to follow the puts so that the file lists the four items. It also leaves the
    // sealed index cached in vault_, which the tests on unchanged bytes and on cache resets start
    // from.
    bytes_ = save(vault_);
    file_ = parse(bytes_);
  }

  // Returns a copy that a test may alter. The optional is read unchecked, so this must not be
  // called once the vault has been wiped.
  SecretBytes key() const { return *vault_.vault_key; }

  // The raw recovery secret, 19 bytes, as opposed to its printed form, which has to be parsed
  // before use.
  SecretBytes secret_;
  UnlockedVault vault_;
  std::string bytes_;
  VaultFile file_;
};

TEST(CreateVault, NewVaultState) {
  auto v = create_vault_file("pw", fast_kdf(), std::nullopt, "dev-a", "Laptop", kNow);
  ASSERT_TRUE(v);
  // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 is the first digit of the third
  // group (8 + 1 + 4 + 1), which holds the version.
  EXPECT_EQ(v->vault_id.size(), 36u);
  EXPECT_EQ(v->vault_id[14], '4');
  EXPECT_EQ(v->index.schema, 2);
  EXPECT_EQ(v->index.counter, 0);
  EXPECT_EQ(v->index.created, kNow);
  EXPECT_EQ(v->index.modified, kNow);
  EXPECT_EQ(v->index.keys.m, kNow);
  EXPECT_EQ(v->index.keys.d, "dev-a");
  ASSERT_EQ(v->index.devices.size(), 1u);
  EXPECT_EQ(v->index.devices.at("dev-a"), (Device{1, "Laptop", kNow, {}}));
  EXPECT_TRUE(v->items.empty());
  // Nothing has been sealed yet; the first save fills this cache.
  EXPECT_FALSE(v->sealed_index);
  EXPECT_EQ(v->version, 2);
  ASSERT_TRUE(v->vault_key);
  EXPECT_EQ(v->vault_key->size(), 32u);
  // Without a recovery secret the file has no recovery key at all.
  const std::string bytes = save(*v);
  EXPECT_EQ(bytes.find("recovery"), std::string::npos);
}

TEST(CreateVault, RefusesOutOfBoundsParameters) {
  // 8191 is one below the 8192 that the thread tests create their vault with, so this pins the
  // lower edge of the accepted range.
  auto v = create_vault_file("pw", new_kdf_params(8191, 1, 1), std::nullopt, "d", "n", kNow);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), VaultError::unsupported("kdf params"));
}

TEST_F(VaultLife, ReopensWithNfdPasswordAndPrintedRecoveryKey) {
  // The vault was created with the composed spelling, so opening it with the decomposed one goes
  // through normalisation on both sides.
  auto by_password = unlock_with_password(file_, kNfdPassword, "dev-a", "Laptop");
  ASSERT_TRUE(by_password) << by_password.error().text();
  EXPECT_EQ(by_password->items, vault_.items);
  EXPECT_EQ(by_password->index, vault_.index);
  EXPECT_EQ(by_password->vault_id, vault_.vault_id);
  EXPECT_EQ(by_password->version, 2);
  ASSERT_TRUE(by_password->sealed_index);
  // Opening keeps the file's sealed index as it was read. That cache is what lets the save further
  // down repeat the file's bytes instead of sealing again under a new nonce.
  EXPECT_EQ(*by_password->sealed_index, file_.index);

  // The secret goes from raw bytes to printed text and back, as it would when a user copies it
  // from paper.
  const SecretString printed = format_recovery_key(secret_);
  auto typed = parse_recovery_key(printed.view());
  ASSERT_TRUE(typed);
  auto by_key = unlock_with_recovery_key(file_, *typed, "dev-a", "Laptop");
  ASSERT_TRUE(by_key) << by_key.error().text();
  EXPECT_EQ(by_key->items, vault_.items);

  // What was opened saves to the same bytes: nothing changed.
  EXPECT_EQ(save(*by_password), bytes_);

  // The file handed over opens to the same vault and saves to the same bytes;
  // a wrong password still fails as authentication.
  VaultFile given = file_;
  auto moved = unlock_with_password(std::move(given), kNfdPassword, "dev-a", "Laptop");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->items, vault_.items);
  // Moving the sealed texts out of the file must give the same map as copying them does.
  EXPECT_EQ(moved->sealed_items, by_password->sealed_items);
  // The sealed index moved over too, kept as the vault's cached one.
  EXPECT_EQ(moved->sealed_index, file_.index);
  EXPECT_EQ(save(*moved), bytes_);
  VaultFile wrong = file_;
  expect_error(unlock_with_password(std::move(wrong), "not it", "d", "n"), VaultError::auth());
}

TEST_F(VaultLife, WrongSecretsGiveAuth) {
  // C3 84 is a capital Ä: normalisation must not fold case. The next line shows that a trailing
  // space is not trimmed either.
  expect_error(unlock_with_password(file_, "P\xC3\x84ssw\xC3\xB6rd caf\xC3\xA9", "d", "n"), VaultError::auth());
  expect_error(unlock_with_password(file_, kNfcPassword + " ", "d", "n"), VaultError::auth());
  // The right length with the wrong content, so the refusal comes from the slot failing to open
  // and not from a length check.
  expect_error(unlock_with_recovery_key(file_, random_secret(19), "d", "n"), VaultError::auth());
  SecretBytes short_key = key();
  // A key of 31 bytes must come back as an ordinary authentication error, not as a crash in the
  // cipher.
  short_key.pop_back();
  expect_error(open_vault_with_key(file_, short_key, "d", "n", true), VaultError::auth());
  // Without a recovery slot any secret is refused.
  VaultFile no_slot = file_;
  no_slot.slots.recovery.reset();
  expect_error(unlock_with_recovery_key(no_slot, secret_, "d", "n"), VaultError::auth());
}

TEST_F(VaultLife, UnlockChecksKdfBoundsFirst) {
  VaultFile f = file_;
  // The password is right, but a changed parameter would derive another key and end in an
  // authentication error. Getting "unsupported" instead proves that the bounds are checked before
  // the derivation runs.
  f.kdf.p = 17;
  expect_error(unlock_with_password(f, kNfcPassword, "d", "n"), VaultError::unsupported("kdf params"));
}

// A password change seals the same vault key into a new password slot. The items stay sealed under
// that key, so their texts need not change and the recovery secret goes on working.
TEST_F(VaultLife, PasswordChange) {
  const SealedItemMap before = vault_.sealed_items;
  ASSERT_TRUE(set_master_password(vault_, "new password", fast_kdf(2), kNow + 5000));
  const VaultFile f = parse(save(vault_, kNow + 6000));
  // The old password is tried on the saved file and not on vault_, so this covers what was written
  // out.
  expect_error(unlock_with_password(f, kNfcPassword, "d", "n"), VaultError::auth());
  auto opened = unlock_with_password(f, "new password", "dev-a", "Laptop");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->sealed_items, before);  // byte for byte
  EXPECT_EQ(opened->items, vault_.items);
  // The recovery slot seals the same key and still opens.
  EXPECT_TRUE(unlock_with_recovery_key(f, secret_, "d", "n"));
  // The time is that of the password change, +5000, not that of the later save, +6000.
  EXPECT_EQ(vault_.index.keys.m, kNow + 5000);
  EXPECT_EQ(vault_.index.keys.d, "dev-a");
}

// A refused change must leave the vault as it was: parameters, devices, cached index and password
// slot. The checks therefore have to come before the first write to the vault.
TEST_F(VaultLife, PasswordChangeRefusesBadParameters) {
  const KdfParams old = vault_.kdf;
  const auto old_devices = vault_.index.devices;
  KdfParams bad = fast_kdf();
  bad.p = 17;
  auto r = set_master_password(vault_, "other", bad, kNow + 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VaultError::unsupported("kdf params"));
  EXPECT_EQ(vault_.kdf, old);
  EXPECT_EQ(vault_.index.devices, old_devices);
  // Had the cache been dropped, the next save would seal a new index although nothing had changed.
  EXPECT_TRUE(vault_.sealed_index);
  EXPECT_TRUE(verify_master_password(vault_, kNfcPassword));
}

TEST_F(VaultLife, KeysTimeNeverGoesBack) {
  // The new time is the later of the given time and the old one plus one. Here +5000 lies behind
  // +100000, so the result is +100001; the later call at +200000 is ahead of that and is taken as
  // given.
  vault_.index.keys.m = kNow + 100000;  // in the future
  replace_recovery_slot(vault_, random_secret(19), kNow + 5000);
  EXPECT_EQ(vault_.index.keys.m, kNow + 100001);
  ASSERT_TRUE(set_master_password(vault_, "x", fast_kdf(), kNow + 200000));
  EXPECT_EQ(vault_.index.keys.m, kNow + 200000);
}

TEST_F(VaultLife, ReplacingTheRecoveryKey) {
  const std::int64_t before = vault_.index.devices.at("dev-a").c;
  const SecretBytes fresh = random_secret(19);
  // The return value is the device's c after the change, one higher than before.
  EXPECT_EQ(replace_recovery_slot(vault_, fresh, kNow + 5000), before + 1);
  // The sealed index is bound to the header, and the recovery slot is part of that header. An
  // index sealed before the replacement would no longer open, so the cache has to go.
  EXPECT_FALSE(vault_.sealed_index);
  const VaultFile f = parse(save(vault_, kNow + 6000));
  expect_error(unlock_with_recovery_key(f, secret_, "d", "n"), VaultError::auth());
  EXPECT_TRUE(unlock_with_recovery_key(f, fresh, "d", "n"));
  // The password slot is untouched by a new recovery secret.
  EXPECT_TRUE(unlock_with_password(f, kNfcPassword, "d", "n"));
}

// The vault starts without a recovery slot, so replacing also has to work as adding.
TEST(ReplaceRecoverySlot, AddsTheFirstSlot) {
  auto v = create_vault_file("pw", fast_kdf(), std::nullopt, "d", "n", kNow);
  ASSERT_TRUE(v);
  const SecretBytes s = random_secret(19);
  replace_recovery_slot(*v, s, kNow + 1);
  ASSERT_TRUE(v->slots.recovery);
  EXPECT_EQ(v->slots.recovery->kdf, "hkdf-sha256");
  // 24 base64 characters are what 16 bytes take: five groups of three bytes, then one byte padded
  // to a full group.
  EXPECT_EQ(v->slots.recovery->salt.size(), 24u);
  EXPECT_TRUE(unlock_with_recovery_key(parse(save(*v)), s, "d", "n"));
}

TEST_F(VaultLife, VerifyMasterPassword) {
  EXPECT_TRUE(verify_master_password(vault_, kNfcPassword));
  EXPECT_TRUE(verify_master_password(vault_, kNfdPassword));
  // Differs from the real password in the case of its first letter alone.
  EXPECT_FALSE(verify_master_password(vault_, "p\xC3\xA4ssw\xC3\xB6rd caf\xC3\xA9"));
  // An empty password is answered with false like a wrong one.
  EXPECT_FALSE(verify_master_password(vault_, ""));
}

TEST_F(VaultLife, WipeAndDrop) {
  wipe_unlocked_vault(vault_);
  EXPECT_FALSE(vault_.vault_key);
  EXPECT_TRUE(vault_.items.empty());
  EXPECT_TRUE(vault_.sealed_items.empty());
  EXPECT_FALSE(vault_.sealed_index);
  IndexV2 empty;
  // After a wipe the index equals a default-constructed one, which already carries schema 2.
  EXPECT_EQ(vault_.index, empty);
  EXPECT_EQ(vault_.index.schema, 2);
  EXPECT_FALSE(vault_.vault_id.empty());  // not secret, kept
  EXPECT_EQ(vault_.device_id, "dev-a");
  // Wiping a vault that is already wiped must be harmless, since callers may lock twice.
  wipe_unlocked_vault(vault_);
  EXPECT_EQ(vault_.index, empty);
}

// A wiped vault has no key, so sealing with it is treated as a programming error that ends the
// process instead of returning an error. EXPECT_DEATH runs its statement in a child process, so
// vault_ here stays wiped and usable for the next line.
TEST_F(VaultLife, WipedVaultIsNeverSealed) {
  wipe_unlocked_vault(vault_);
  EXPECT_DEATH(seal_vault_index(vault_, kNow), "vault locked");
  EXPECT_DEATH(build_backup_vault(vault_, kNow), "vault locked");
  EXPECT_DEATH(put_vault_item(vault_, sample_item("x", ItemType::Note, "x"), kNow), "vault locked");
  EXPECT_DEATH(replace_recovery_slot(vault_, random_secret(19), kNow), "vault locked");
  EXPECT_DEATH((void)set_master_password(vault_, "pw", fast_kdf(), kNow), "vault locked");
}

TEST_F(VaultLife, MoveAssignWipesTheReplacedVault) {
  auto other = create_vault_file("pw", fast_kdf(), std::nullopt, "d", "n", kNow);
  ASSERT_TRUE(other);
  // Copied before the move, because the moved-from vault can no longer be relied on to hold it.
  const std::string id = other->vault_id;
  vault_ = std::move(*other);
  EXPECT_EQ(vault_.vault_id, id);
  // The four items of the replaced vault must not survive beside the new vault's key.
  EXPECT_TRUE(vault_.items.empty());
  EXPECT_TRUE(vault_.vault_key);
}

// --- Tampering. Each case changes a saved version-2 file and names the error.

struct TamperCase {
  // Becomes part of the googletest name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  // A plain function pointer, so a lambda in the table cannot capture anything.
  void (*change)(VaultFile& f);
  // The error when the vault key is given directly. On that path an index that does not open may
  // just as well mean a wrong key, so it reads as an authentication failure.
  VaultError expected;
  // Through the password, when it differs: once the slot has opened, what no
  // longer opens is damage, not a wrong password.
  std::optional<VaultError> by_password = std::nullopt;
};

// googletest finds this by argument-dependent lookup and prints the name of a failing case in
// place of raw bytes.
void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

// The reference points into f.items and is void once that vector grows or shrinks. An unknown id
// records a failure and falls back to the first item, so the file must hold at least one.
SealedItem& item_named(VaultFile& f, std::string_view id) {
  for (auto& it : f.items) {
    if (it.id == id) return it;
  }
  ADD_FAILURE() << "no item " << id;
  return f.items.front();
}

// Flips one bit of the decoded bytes at byte `at`, keeping canonical base64.
void flip_byte(std::string& b64, std::size_t at) {
  // The text must be valid, non-empty base64: the decoded value is taken unchecked and its size is
  // used as a divisor.
  auto bytes = *base64_decode(b64);
  // The remainder keeps the position in range, so 12 in a text of 5 bytes hits byte 2.
  bytes[at % bytes.size()] ^= 0x01;
  b64 = base64_encode(bytes);
}

class Tamper : public VaultLife, public testing::WithParamInterface<TamperCase> {};

// Runs each altered file through both entrances, the password and the bare vault key, since they
// may name different errors for the same damage.
TEST_P(Tamper, GivesTheExpectedError) {
  VaultFile f = file_;
  GetParam().change(f);
  // Through text and back, as a real file would be.
  const VaultFile reread = parse(serialize_vault_file(f));
  expect_error(unlock_with_password(reread, kNfcPassword, "d", "n"),
               GetParam().by_password.value_or(GetParam().expected));
  // The right key is passed, so an authentication error here comes from the alteration.
  auto contents = unlock_vault_items(reread, key(), std::nullopt);
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error(), GetParam().expected);
}

// Item cases get precise messages because the index is authenticated first and then lists the
// revision and hash that each item must match. The hash covers the base64 text, so a cut text
// fails as a mismatch before it is decoded. Index and header cases stop earlier, when the index
// fails to open. A changed salt gives an authentication error both ways: it alters the password's
// derived key and also the header that the index is bound to.
INSTANTIATE_TEST_SUITE_P(
    Table, Tamper,
    testing::Values(
        TamperCase{"item_ct_byte", [](VaultFile& f) { flip_byte(item_named(f, "id-card").ct, 3); },
                   VaultError::tampered("item hash mismatch")},
        TamperCase{"item_ct_not_base64", [](VaultFile& f) { item_named(f, "id-card").ct.pop_back(); },
                   VaultError::tampered("item hash mismatch")},
        TamperCase{"item_rev_plus_one", [](VaultFile& f) { item_named(f, "id-note").rev += 1; },
                   VaultError::tampered("item revision mismatch")},
        TamperCase{"duplicated_item", [](VaultFile& f) { f.items.push_back(f.items[1]); },
                   VaultError::tampered("duplicate item")},
        TamperCase{"dropped_item", [](VaultFile& f) { f.items.erase(f.items.begin() + 2); },
                   VaultError::tampered("missing items")},
        TamperCase{"foreign_item",
                   [](VaultFile& f) {
                     // A copy under a new id leaves the listed items complete, so the unlisted id
                     // is the one thing wrong.
                     SealedItem extra = f.items[0];
                     extra.id = "zz-not-listed";
                     f.items.push_back(extra);
                   },
                   VaultError::tampered("item not in index")},
        TamperCase{"swapped_ciphertexts",
                   [](VaultFile& f) { std::swap(item_named(f, "id-card").ct, item_named(f, "id-note").ct); },
                   VaultError::tampered("item hash mismatch")},
        TamperCase{"index_byte", [](VaultFile& f) { flip_byte(f.index.ct, 10); }, VaultError::auth(), VaultError::tampered("sealed data damaged")},
        TamperCase{"index_nonce_short", [](VaultFile& f) { f.index.nonce = base64_encode(std::string(11, 'x')); },
                   VaultError::auth(), VaultError::tampered("sealed data damaged")},
        TamperCase{"index_not_base64", [](VaultFile& f) { f.index.ct += "A"; }, VaultError::auth(), VaultError::tampered("sealed data damaged")},
        TamperCase{"recovery_kdf_text", [](VaultFile& f) { f.slots.recovery->kdf = "hkdf-sha512"; },
                   VaultError::auth(), VaultError::tampered("sealed data damaged")},
        TamperCase{"kdf_salt_changed",
                   [](VaultFile& f) { f.kdf.salt = base64_encode(std::string(16, 's')); },
                   VaultError::auth()}),
    [](const auto& info) { return std::string(info.param.name); });

// Damage in the password slot cannot be told from a wrong password, since both just fail to open
// it. Hence an authentication error and not a tampering one.
TEST_F(VaultLife, PasswordSlotDamage) {
  VaultFile f = file_;
  // The length is no longer a multiple of four, so the text fails to decode before any decryption.
  f.slots.password.ct.erase(5, 1);  // one base64 character lost
  expect_error(unlock_with_password(f, kNfcPassword, "d", "n"), VaultError::auth());
  f = file_;
  flip_byte(f.slots.password.ct, 0);
  expect_error(unlock_with_password(f, kNfcPassword, "d", "n"), VaultError::auth());
  EXPECT_FALSE(open_password_slot(f.vault_id, f.kdf, f.slots.password, kNfcPassword));
}

TEST_F(VaultLife, RecoverySlotIgnoresItsKdfTextButTheIndexDoesNot) {
  VaultFile f = file_;
  f.slots.recovery->kdf = "something else";
  // This local hides the fixture's key(), which is why the comparison below goes through this.
  auto key = open_recovery_slot(f, secret_);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, this->key());
  // The right key: what fails after its slot is damage.
  expect_error(unlock_with_recovery_key(f, secret_, "d", "n"), VaultError::tampered("sealed data damaged"));
}

// Items whose sealed text is not what a vault writes: sealed with the right key
// and associated data, listed in the index, so only the content checks see them.
class CraftedItem : public VaultLife {
 protected:
  // Goes around put_vault_item, which would write a proper record, and plants the given text as
  // revision 1 of an item. Hash, index entry and associated data agree, so authentication succeeds
  // whatever the text holds.
  VaultResult<UnlockedVault> open_with(std::string_view plaintext) {
    const std::string id = "crafted";
    const auto box = aes256gcm_seal_random(key(), bytes_of(plaintext), bytes_of(item_aad(vault_.vault_id, id, 1)));
    SealedItem s{id, 1, base64_encode(box.nonce), base64_encode(box.sealed)};
    ItemEntry e;
    e.r = 1;
    e.h = sealed_item_hash(s.nonce, s.ct);
    e.m = kNow;
    e.d = "dev-a";
    // Replaces the entry of an earlier call, so one test can try many texts in turn.
    vault_.index.items.insert_or_assign(id, e);
    vault_.sealed_items.insert_or_assign(id, s);
    // Without this the save would reuse the cached index, which does not list the planted item or
    // lists its former hash.
    vault_.sealed_index.reset();
    return unlock_with_password(parse(save(vault_)), kNfcPassword, "d", "n");
  }
};

TEST_F(CraftedItem, ContentChecks) {
  // The first four texts parse as JSON but carry no matching string id: it is absent, a number,
  // another id, or the value is not an object.
  expect_error(open_with(R"({"type":"note","name":"x"})"), VaultError::tampered("item id mismatch"));
  expect_error(open_with(R"({"id":7,"type":"note","name":"x"})"), VaultError::tampered("item id mismatch"));
  expect_error(open_with(R"({"id":"other","type":"note","name":"x"})"), VaultError::tampered("item id mismatch"));
  expect_error(open_with(R"(["crafted"])"), VaultError::tampered("item id mismatch"));
  // A complete record followed by more text is refused, as is the cut one on the next line.
  expect_error(open_with(R"({"id":"crafted","type":"note","name":"x"} x)"), VaultError::tampered("corrupt data"));
  expect_error(open_with("{\"id\":\"crafted\""), VaultError::tampered("corrupt data"));
  // The id matches here, so the unknown type is what fails.
  expect_error(open_with(R"({"id":"crafted","type":"spaceship","name":"x"})"), VaultError::tampered("corrupt data"));
  // White space after the record is allowed, unlike other trailing text.
  auto ok = open_with("{\"id\":\"crafted\",\"type\":\"note\",\"name\":\"x\"} \n");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->items.at("crafted").name, "x");
}

TEST_F(VaultLife, ItemSealedUnderAnotherRevisionFailsAuthentication) {
  // Index and item agree on rev 2, but the item was sealed as rev 1.
  const std::string id = "id-note";
  SealedItem s = vault_.sealed_items.at(id);
  // The hash in the index still matches, since it is taken over nonce and ciphertext alone. The
  // revision is part of the associated data, so the mismatch surfaces when the item is decrypted.
  s.rev = 2;
  vault_.sealed_items.insert_or_assign(id, s);
  vault_.index.items.at(id).r = 2;
  vault_.sealed_index.reset();
  expect_error(unlock_with_password(parse(save(vault_)), kNfcPassword, "d", "n"),
               VaultError::tampered("item authentication failed"));
}

TEST_F(VaultLife, CorruptIndexText) {
  VaultFile f = file_;
  // Sealed with the right key and header digest, so the index opens and the failure comes from
  // reading its text, where the schema is a string. The digest still matches after f.index is
  // replaced, so it does not cover the index itself.
  const auto box = aes256gcm_seal_random(key(), bytes_of(R"({"schema":"two"})"),
                                         bytes_of(index_aad(f.vault_id, vault_header_digest(f))));
  f.index = Sealed{base64_encode(box.nonce), base64_encode(box.sealed)};
  expect_error(unlock_with_password(f, kNfcPassword, "d", "n"), VaultError::tampered("corrupt index"));
}

// --- Version 1: the legacy backup form, read and converted on opening.

TEST_F(VaultLife, LegacyBackupOpensAndConverts) {
  const VaultFile backup = parse(serialize_vault_file(build_backup_vault(vault_, kNow + 7000)));
  EXPECT_EQ(backup.version, 1);
  auto opened = unlock_with_password(backup, kNfcPassword, "dev-b", "Desktop");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->version, 1);
  // A version-1 index cannot be written into a version-2 file, so nothing is cached and the next
  // save has to seal a new one.
  EXPECT_FALSE(opened->sealed_index);
  EXPECT_EQ(opened->items, vault_.items);
  EXPECT_EQ(opened->device_id, "dev-b");
  ASSERT_EQ(opened->index.items.size(), 4u);
  for (const auto& [id, entry] : opened->index.items) {
    EXPECT_EQ(entry.d, "dev-b") << id;
    // The hashes equal those of the original vault because the backup carries the sealed items
    // over unchanged.
    EXPECT_EQ(entry.h, vault_.index.items.at(id).h) << id;
  }
  ASSERT_TRUE(opened->index.devices.contains("dev-b"));

  // Not the opening device: entries go to "v1", no device entry, yet the vault
  // carries the given device.
  auto keyed = open_vault_with_key(backup, key(), "dev-c", "Phone", false);
  ASSERT_TRUE(keyed) << keyed.error().text();
  for (const auto& [id, entry] : keyed->index.items) EXPECT_EQ(entry.d, "v1") << id;
  EXPECT_TRUE(keyed->index.devices.empty());
  EXPECT_EQ(keyed->device_id, "dev-c");
  EXPECT_EQ(keyed->device_name, "Phone");

  // Saved again it is a version-2 file that opens.
  const VaultFile upgraded = parse(save(*opened));
  EXPECT_EQ(upgraded.version, 2);
  EXPECT_TRUE(unlock_with_password(upgraded, kNfcPassword, "dev-b", "Desktop"));
}

// The same edits give other messages than in the version-2 table: no hash is compared first, so a
// flipped byte shows up in decryption and a cut text in decoding. The revision is still checked
// against the index.
TEST_F(VaultLife, LegacyBackupTamperingTellsAuthenticationApart) {
  VaultFile backup = build_backup_vault(vault_, kNow + 7000);
  VaultFile f = backup;
  flip_byte(item_named(f, "id-card").ct, 3);
  expect_error(unlock_with_password(f, kNfcPassword, "d", "n"), VaultError::tampered("item authentication failed"));
  f = backup;
  item_named(f, "id-card").ct.pop_back();
  expect_error(unlock_with_password(f, kNfcPassword, "d", "n"), VaultError::tampered("sealed data damaged"));
  f = backup;
  item_named(f, "id-card").rev = 9;
  expect_error(unlock_with_password(f, kNfcPassword, "d", "n"), VaultError::tampered("item revision mismatch"));
}

TEST_F(VaultLife, LegacyBackupCounter) {
  const std::int64_t counter = vault_.index.counter;
  const VaultFile a = build_backup_vault(vault_, kNow + 7000);
  const VaultFile b = build_backup_vault(vault_, kNow + 7001);
  // Building a backup raises the counter in the copy alone. Two backups in a row therefore both
  // carry counter + 1.
  EXPECT_EQ(vault_.index.counter, counter);
  // Both indexes are sealed under one key, and AES-GCM must not use a nonce twice with the same
  // key.
  EXPECT_NE(a.index.nonce, b.index.nonce);
  auto ca = unlock_vault_items(a, key(), std::nullopt);
  auto cb = unlock_vault_items(b, key(), std::nullopt);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->index.counter, counter + 1);
  EXPECT_EQ(cb->index.counter, counter + 1);
  // The current file's cache is untouched.
  EXPECT_EQ(save(vault_), bytes_);
}

TEST_F(VaultLife, ContentsCarryHeaderKeysAndValues) {
  auto c = unlock_vault_items(file_, key(), std::nullopt);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->header_keys);
  EXPECT_EQ(*c->header_keys, header_keys_of_file(file_));
  EXPECT_EQ(c->header_keys->digest, hex_encode(vault_header_digest(file_)));
  EXPECT_EQ(c->item_values.size(), 4u);
  // These are the decrypted JSON values, looked up by field name, and not the typed records that a
  // vault holds.
  EXPECT_EQ(c->item_values.at("id-note")["name"], "Diary");
  EXPECT_EQ(c->sealed_items, vault_.sealed_items);
}

TEST(NowUnixMs, NeverBeforeTheEpoch) {
  {
    // A clock set before 1970 is clamped to 0. The inner block ends this replacement before the
    // next one is installed.
    ScopedClock clock([] { return std::int64_t{-5}; });
    EXPECT_EQ(now_unix_ms(), 0);
  }
  ScopedClock clock([] { return std::int64_t{1234}; });
  EXPECT_EQ(now_unix_ms(), 1234);
}

}  // namespace
}  // namespace zu::pass
