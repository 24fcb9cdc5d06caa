// The epoch keyring: building from GroupKeys, current epoch, sealing layout,
// retired keys, chunk and file ids.
#include <gtest/gtest.h>

#include "zu/blake3.hpp"
#include "zu/encoding.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {
namespace {

// All 32 bytes get the same value, so the tests can refer to a key by one small number.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return k;
}

SecretString hex_secret(std::uint8_t fill) { return SecretString(hex_encode(key_bytes(fill))); }

std::string fp_of(std::uint8_t fill) { return epoch_fingerprint_hex(key_bytes(fill)); }

// One live epoch with counter 1 and key 2, and id key 1. An epoch has to be filed under the
// fingerprint of its own key, which is why the tests use fp_of, or keyring_from_group_keys refuses
// the whole set.
GroupKeys sample_keys() {
  GroupKeys g;
  g.group_id = "00112233445566778899aabbccddeeff";
  g.id_key = hex_secret(1);
  g.epochs.emplace(fp_of(2), EpochKey{1, hex_secret(2)});
  return g;
}

std::span<const std::uint8_t> bytes(std::string_view s) { return net::bytes_of(s); }

TEST(Keyring, BuildsAndExportsTheSameKeys) {
  GroupKeys g = sample_keys();
  // The fingerprint of a retired key is not checked against the key: this one is simply written
  // down, not computed from key 3, yet the ring builds and exports it unchanged.
  g.retired.emplace("feedfacefeedface", hex_secret(3));
  g.retired_ids.push_back(hex_secret(4));
  auto ring = keyring_from_group_keys(g);
  ASSERT_TRUE(ring) << ring.error().text();
  EXPECT_EQ(ring->group_id, g.group_id);
  EXPECT_EQ(keyring_to_group_keys(*ring), g);
  auto again = keyring_from_group_keys(keyring_to_group_keys(*ring));
  EXPECT_EQ(*again, *ring);
  // The set made for pairing keeps the live epochs but leaves out retired keys and retired id
  // keys, so the receiver does not get them.
  GroupKeys pairing = group_keys_for_pairing(*ring);
  EXPECT_TRUE(pairing.retired.empty());
  EXPECT_TRUE(pairing.retired_ids.empty());
  EXPECT_EQ(pairing.epochs, g.epochs);
}

// A bad id key or a bad live epoch fails the whole build, with an error text that tells which part
// was wrong. A bad retired key or retired id key is only dropped, and the good ones beside it are
// kept.
TEST(Keyring, RefusalsAndSkips) {
  {
    GroupKeys g = sample_keys();
    g.id_key = SecretString("zz");
    EXPECT_EQ(keyring_from_group_keys(g).error().text(), "id_key");
  }
  {
    GroupKeys g = sample_keys();
    // The length is right for 32 bytes, but g is not a hex digit, so the digits themselves have to
    // be checked.
    g.epochs.begin()->second.key = SecretString(std::string(64, 'g'));
    EXPECT_EQ(keyring_from_group_keys(g).error().text(), "llave de época");
  }
  {
    GroupKeys g = sample_keys();
    // The key and the counter are fine here; only the name does not match the key. One such epoch
    // is enough to refuse the set, although the sample epoch beside it is valid.
    g.epochs.emplace("0000000000000000", EpochKey{2, hex_secret(9)});
    EXPECT_EQ(keyring_from_group_keys(g).error().text(), "huella de época que no casa");
  }
  {
    GroupKeys g = sample_keys();
    g.retired.emplace("aaaaaaaaaaaaaaaa", SecretString("not hex"));
    g.retired.emplace("bbbbbbbbbbbbbbbb", hex_secret(5));
    g.retired_ids.push_back(SecretString("short"));
    g.retired_ids.push_back(hex_secret(6));
    auto ring = keyring_from_group_keys(g);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->retired.size(), 1u);
    EXPECT_TRUE(ring->retired.count("bbbbbbbbbbbbbbbb"));
    EXPECT_EQ(ring->retired_ids.size(), 1u);
  }
}

// A key is exactly 64 hex digits in either case, and blanks around it are ignored. Any other
// length is refused rather than cut or padded.
TEST(Keyring, ParseKey32Hex) {
  const std::string lower = hex_encode(key_bytes(0xab));
  std::string upper = lower;
  // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
  // the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(parse_key32_hex(lower));
  EXPECT_EQ(parse_key32_hex(upper), parse_key32_hex(lower));
  EXPECT_EQ(parse_key32_hex("  " + lower + "\n"), parse_key32_hex(lower));
  EXPECT_FALSE(parse_key32_hex(lower.substr(2)));  // 31 bytes
  EXPECT_FALSE(parse_key32_hex(lower + "ab"));     // 33 bytes
  EXPECT_FALSE(parse_key32_hex(lower.substr(1)));  // odd
}

TEST(Keyring, CurrentEpochIsHighestCounterThenSmallestFingerprint) {
  GroupKeys g = sample_keys();
  g.epochs.clear();
  // Key 2 gets counter 1, and keys 3 and 4 share counter 7. The higher counter wins first, then
  // the smaller fingerprint, so devices holding the same epochs pick the same one without talking
  // to each other.
  for (std::uint8_t f : {2, 3, 4}) g.epochs.emplace(fp_of(f), EpochKey{f == 2 ? 1u : 7u, hex_secret(f)});
  auto ring = keyring_from_group_keys(g);
  ASSERT_TRUE(ring);
  auto cur = keyring_current_epoch(*ring);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->counter, 7u);
  EXPECT_EQ(cur->fingerprint, std::min(fp_of(3), fp_of(4)));
}

TEST(Keyring, NoLiveEpochRefusesToSeal) {
  GroupKeys g = sample_keys();
  g.epochs.clear();
  // A ring with no live epoch still builds; it is sealing, for chunks and values alike, that
  // refuses.
  auto ring = keyring_from_group_keys(g);
  ASSERT_TRUE(ring);
  EXPECT_FALSE(keyring_current_epoch(*ring));
  EXPECT_EQ(chunk_seal(*ring, std::string(64, 'a'), bytes("x")).error().text(), "sin llave de época");
  EXPECT_FALSE(seal_with_epoch_key(*ring, bytes("ad"), bytes("x")));
}

// Two new groups must differ in group id and id key, and within one group the id key must differ
// from the epoch key. The closing round trip passes the fingerprint check, so a new ring can be
// exported and built again.
TEST(Keyring, NewGroupKeys) {
  Keyring a = new_group_keys();
  Keyring b = new_group_keys();
  EXPECT_EQ(a.group_id.size(), 32u);
  ASSERT_EQ(a.epochs.size(), 1u);
  EXPECT_EQ(a.epochs.begin()->second.counter, 1u);
  EXPECT_EQ(a.epochs.begin()->first, epoch_fingerprint_hex(a.epochs.begin()->second.key.span()));
  EXPECT_NE(a.group_id, b.group_id);
  EXPECT_NE(a.id_key, b.id_key);
  EXPECT_NE(a.id_key, a.epochs.begin()->second.key);
  EXPECT_TRUE(keyring_from_group_keys(keyring_to_group_keys(a)));
}

TEST(Sealing, LayoutAndShortValues) {
  Keyring ring = *keyring_from_group_keys(sample_keys());
  const std::string id = chunk_id(ring, {});
  auto sealed = chunk_seal(ring, id, {});
  ASSERT_TRUE(sealed);
  // The plaintext is empty, so this is the bare overhead: 8 bytes of epoch fingerprint plus the
  // 24-byte nonce and 16-byte tag of XChaCha20-Poly1305.
  EXPECT_EQ(sealed->size(), 48u);
  // The fingerprint stands unencrypted in front, so that opening can pick the right epoch key
  // before it decrypts anything.
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(sealed->data(), 8)), fp_of(2));
  EXPECT_TRUE(chunk_open(ring, id, *sealed));
  // One byte less than the smallest sealed value. It still begins with a known fingerprint, so the
  // refusals below are about its length.
  std::vector<std::uint8_t> short_value(sealed->begin(), sealed->begin() + 47);
  EXPECT_EQ(chunk_open(ring, id, short_value).error().text(), "trozo corto");
  EXPECT_EQ(open_with_epoch_key(ring, bytes(""), short_value).error().text(), "sellado corto");

  auto value = seal_with_epoch_key(ring, bytes("zusync rec|pass|f"), bytes("hello"));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 48u + 5);
  auto open = open_with_epoch_key(ring, bytes("zusync rec|pass|f"), *value);
  ASSERT_TRUE(open);
  EXPECT_EQ(as_view(*open), "hello");
  // The associated data is not stored in the value, only covered by its tag, so a value sealed for
  // f cannot be opened as g even with the right key.
  EXPECT_EQ(open_with_epoch_key(ring, bytes("zusync rec|pass|g"), *value).error().text(), "no se pudo descifrar");
  // The chunk's associated data is the label and its id: an independent open.
  auto raw = net::open_xchacha_blob(key_bytes(2), std::span<const std::uint8_t>(*sealed).subspan(8),
                                    bytes("zusync chunk|" + id));
  EXPECT_TRUE(raw);
}

TEST(Sealing, IntoAReusedBuffer) {
  // One buffer through chunks of falling and rising sizes: each sealed value
  // is exactly its own size and opens to its own plaintext, whatever the
  // buffer held before.
  Keyring ring = *keyring_from_group_keys(sample_keys());
  std::vector<std::uint8_t> buf;
  for (std::size_t size : {100'000u, 10u, 0u, 70'000u, 100'001u}) {
    // The five sizes give five different fill letters, so bytes left over from an earlier round
    // would show up in the comparison. The last size is one byte above the largest before it,
    // which makes the buffer grow again.
    const std::string plain(size, static_cast<char>('a' + size % 26));
    const std::string id = chunk_id(ring, bytes(plain));
    ASSERT_TRUE(chunk_seal_into(ring, id, bytes(plain), buf));
    EXPECT_EQ(buf.size(), size + 48);
    auto opened = chunk_open(ring, id, buf);
    ASSERT_TRUE(opened) << size << ": " << opened.error().text();
    EXPECT_EQ(as_view(*opened), plain);
  }
  // A blob buffer of the wrong size is refused, not overrun.
  std::vector<std::uint8_t> small(10);
  // Five bytes of plaintext need 45 bytes with nonce and tag, and the buffer offers 10.
  EXPECT_EQ(net::seal_xchacha_blob_to(key_bytes(2), bytes("hello"), {}, small).error().text(), "cifrar");
}

TEST(Sealing, OpeningIntoAReusedBuffer) {
  // One buffer through chunks of falling and rising sizes: each opens to
  // its own plaintext, in the same memory while it fits.
  Keyring ring = *keyring_from_group_keys(sample_keys());
  SecretBuffer buf;
  const std::uint8_t* memory = nullptr;
  for (std::size_t size : {100'000u, 10u, 0u, 70'000u, 100'001u}) {
    const std::string plain(size, static_cast<char>('a' + size % 26));
    const std::string id = chunk_id(ring, bytes(plain));
    const auto sealed = *chunk_seal(ring, id, bytes(plain));
    ASSERT_TRUE(chunk_open_into(ring, id, sealed, buf)) << size;
    EXPECT_EQ(std::string(buf.begin(), buf.end()), plain) << size;
    // The pointer is compared only where it must stay the same: an empty result need not have a
    // meaningful address, and 100'001 bytes exceed the first size, so the buffer may move.
    if (size <= 100'000 && size > 0) {
      if (!memory) memory = buf.data();
      EXPECT_EQ(buf.data(), memory) << size;
    }
  }
  // Every refusal of chunk_open, with the buffer left empty.
  const std::string id = chunk_id(ring, bytes("content"));
  const auto good = *chunk_seal(ring, id, bytes("content"));
  auto flipped = good;
  flipped[kSealedOverhead] ^= 1;  // the first byte of the ciphertext
  auto foreign = good;
  foreign[0] ^= 1;  // a fingerprint of no epoch here
  const std::string wrong_id = chunk_id(ring, bytes("other content"));
  // This value decrypts, because it is sealed and opened under the same wrong_id. Only the
  // plaintext gives it away, since it hashes to id instead, so the refusal comes after decryption
  // and the buffer must be cleared at that point.
  const auto mismatched = *chunk_seal(ring, wrong_id, bytes("content"));
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::uint8_t> sealed;
  };
  const Case cases[] = {
      {"short", id, std::vector<std::uint8_t>(good.begin(), good.begin() + 47)},
      {"unknown epoch", id, foreign},
      {"flipped", id, flipped},
      {"wrong id", wrong_id, mismatched},
  };
  for (const Case& c : cases) {
    // Filling the buffer with a good chunk before each case makes sure that an empty buffer
    // afterwards is the work of the failed call and not left from the case before.
    ASSERT_TRUE(chunk_open_into(ring, id, good, buf));
    const auto got = chunk_open_into(ring, c.id, c.sealed, buf);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), chunk_open(ring, c.id, c.sealed).error().text()) << c.name;
    EXPECT_TRUE(buf.empty()) << c.name;
  }
}

TEST(Sealing, UnknownEpochAndRetiredEpochs) {
  Keyring old_ring = *keyring_from_group_keys(sample_keys());
  const std::string plain = "chunk body";
  const std::string id = chunk_id(old_ring, bytes(plain));
  auto sealed_chunk = *chunk_seal(old_ring, id, bytes(plain));
  auto sealed_value = *seal_with_epoch_key(old_ring, bytes("ad"), bytes(plain));

  GroupKeys other = sample_keys();
  other.id_key = hex_secret(8);
  other.epochs.clear();
  other.epochs.emplace(fp_of(9), EpochKey{1, hex_secret(9)});
  Keyring fresh = *keyring_from_group_keys(other);
  EXPECT_EQ(chunk_open(fresh, id, sealed_chunk).error().text(), "trozo de una época que este aparato no tiene");
  EXPECT_EQ(open_with_epoch_key(fresh, bytes("ad"), sealed_value).error().text(), "unknown_epoch");

  // The old ring comes first and the ring that takes over its keys second. Opening the old chunk
  // needs both things it brings: epoch key 2 to decrypt, and id key 1 to confirm the chunk id,
  // which id key 8 of the new ring would not reproduce.
  keyring_retire_epochs(old_ring, fresh);
  EXPECT_TRUE(fresh.retired.count(fp_of(2)));
  ASSERT_EQ(fresh.retired_ids.size(), 1u);
  EXPECT_EQ(fresh.retired_ids[0], old_ring.id_key);
  auto opened = chunk_open(fresh, id, sealed_chunk);  // retired epoch and retired id key
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(as_view(*opened), plain);
  EXPECT_TRUE(open_with_epoch_key(fresh, bytes("ad"), sealed_value));
  // The result points into the ring itself, so it must not be used after the ring or that entry is
  // gone. An unknown fingerprint gives a null pointer.
  EXPECT_EQ(keyring_find_epoch(fresh, fp_of(2)), &fresh.retired.at(fp_of(2)));
  EXPECT_EQ(keyring_find_epoch(fresh, "nope"), nullptr);
}

TEST(Sealing, ChunkWhosePlaintextMatchesNoIdKey) {
  Keyring ring = *keyring_from_group_keys(sample_keys());
  const std::string wrong_id = chunk_id(ring, bytes("other content"));
  auto sealed = *chunk_seal(ring, wrong_id, bytes("content"));  // valid tag, wrong id
  // chunk_seal takes the id as given and does not compare it with the content, so opening has to
  // compute the id again from the plaintext.
  EXPECT_EQ(chunk_open(ring, wrong_id, sealed).error().text(), "el trozo no casa con su huella");
}

TEST(Ids, ChunkAndFileIds) {
  Keyring ring = *keyring_from_group_keys(sample_keys());
  const auto id = chunk_id(ring, bytes("abc"));
  // A chunk id is the BLAKE3 hash of the plaintext keyed with the id key: equal content gives
  // equal ids within a group, and another id key gives other ids.
  EXPECT_EQ(id, hex_encode(crypto::blake3_keyed(key_bytes(1), std::string_view("abc"))));
  EXPECT_EQ(id.size(), 64u);
  const auto f1 = file_id(ring, "pass", "a/b.txt");
  const auto f2 = file_id(ring, "test", "a/b.txt");
  EXPECT_NE(f1, f2);
  // The folder is part of the hashed text, which is why the same path in two folders has two file
  // ids.
  EXPECT_EQ(f1, hex_encode(crypto::blake3_keyed(key_bytes(1), std::string_view("zusync fid|pass|a/b.txt"))));
}

}  // namespace
}  // namespace zu::sync
