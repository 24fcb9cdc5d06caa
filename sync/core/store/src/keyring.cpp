/*
 * Turns a group's keys between hex text and binary form, chooses the key to seal with, and seals
 * and opens chunks and other data. Epoch keys encrypt, while the id key names chunks through a
 * keyed hash of their plaintext. Sealed data begins with the fingerprint of its epoch key, so
 * opening can find that key among the current and retired ones, while sealing takes the epoch with
 * the highest counter. A chunk is also tied to its id twice: as associated data when sealed, and
 * by hashing the plaintext again when opened.
 */
#include "zu/sync/store/keyring.hpp"

#include <algorithm>

#include "zu/blake3.hpp"
#include "zu/encoding.hpp"
#include "zu/net/sealed.hpp"
#include "zu/random.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/unicode.hpp"

namespace zu::sync {

namespace {

SecretString key_hex(const SecretKey32& key) {
  static constexpr char digits[] = "0123456789abcdef";
  SecretString out;
  // Reserves all 64 digits at once, so that growing does not copy parts of the key from one buffer
  // to another.
  out.reserve(64);
  for (std::uint8_t b : key.span()) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string fingerprint_hex(const SecretKey32& key) { return epoch_fingerprint_hex(key.span()); }

// fingerprint | nonce | ciphertext | tag, sealed straight into out (resized
// to fit; a reused buffer keeps its memory).
Status seal_under_into(const std::string& fp, const SecretKey32& key, std::span<const std::uint8_t> aad,
                       std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  auto fp_bytes = ZU_TRY(hex_decode(fp));
  // Opening cuts the fingerprint off at this fixed length, so one of another size would shift
  // everything after it.
  if (fp_bytes.size() != kSealedFingerprintBytes) return fail("huella de época que no casa");
  // The plaintext must not lie inside out: resizing may move the buffer, and the fingerprint is
  // written over its start before sealing.
  out.resize(fp_bytes.size() + plaintext.size() + net::kBlobOverhead);
  std::copy(fp_bytes.begin(), fp_bytes.end(), out.begin());
  return net::seal_xchacha_blob_to(key.span(), plaintext, aad, std::span(out).subspan(fp_bytes.size()));
}

// sealed must hold at least kSealedFingerprintBytes, or first() reads out of range; callers check
// the length beforehand.
const SecretKey32* key_of_sealed(const Keyring& ring, std::span<const std::uint8_t> sealed) {
  return keyring_find_epoch(ring, hex_encode(sealed.first(kSealedFingerprintBytes)));
}

// The label and id are authenticated but not stored in the blob, so a chunk sealed for one id does
// not open under another.
std::string chunk_aad(std::string_view id) {
  std::string aad(kChunkAadLabel);
  aad += id;
  return aad;
}

// The same plaintext under the same key gives the same id, so equal chunks in a group share one
// name. Another id key gives other names.
std::string chunk_id_under(const SecretKey32& key, std::span<const std::uint8_t> plaintext) {
  auto d = crypto::blake3_keyed(key.span(), plaintext);
  return hex_encode(d);
}

// Whether plaintext is the chunk named id, under the id key or a retired one.
bool names_chunk(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> plaintext) {
  if (chunk_id_under(ring.id_key, plaintext) == id) return true;
  // Chunks named before their id key was retired still open this way. Each key tried hashes the
  // whole plaintext again.
  return std::any_of(ring.retired_ids.begin(), ring.retired_ids.end(),
                     [&](const SecretKey32& old) { return chunk_id_under(old, plaintext) == id; });
}

}  // namespace

SecretKey32::SecretKey32(std::span<const std::uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

// Takes exactly 64 hex digits of either case once surrounding whitespace is trimmed, so a trailing
// newline does no harm. Anything else gives no key.
std::optional<SecretKey32> parse_key32_hex(std::string_view text) {
  text = unicode_trim(text);
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The bytes decoded so far are already part of a key, so they are wiped on this path too.
      secure_wipe(raw.data(), raw.size());
      return std::nullopt;
    }
    // "a7" gives 10 * 16 + 7 = 167.
    raw[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  SecretKey32 key(raw);
  secure_wipe(raw.data(), raw.size());
  return key;
}

// The id key and the epochs must all be readable, or the whole keyring is refused. Retired keys
// serve only to read older data, so an unreadable one is left out and the rest still load.
Result<Keyring> keyring_from_group_keys(const GroupKeys& keys) {
  Keyring ring;
  auto id_key = parse_key32_hex(keys.id_key.view());
  if (!id_key) return fail("id_key");
  ring.id_key = *id_key;
  for (const auto& [fp, epoch] : keys.epochs) {
    auto key = parse_key32_hex(epoch.key.view());
    if (!key) return fail("llave de época");
    // The name is worked out again from the key. Sealing writes the map's name into the blob, so a
    // wrong one would produce data that other keyrings could not match to a key.
    if (fingerprint_hex(*key) != fp) return fail("huella de época que no casa");
    ring.epochs.emplace(fp, EpochEntry{epoch.counter, *key});
  }
  for (const auto& [fp, text] : keys.retired) {
    if (auto key = parse_key32_hex(text.view())) ring.retired.insert_or_assign(fp, *key);
  }
  for (const auto& text : keys.retired_ids) {
    if (auto key = parse_key32_hex(text.view())) ring.retired_ids.push_back(*key);
  }
  ring.group_id = keys.group_id;
  return ring;
}

GroupKeys keyring_to_group_keys(const Keyring& ring) {
  GroupKeys g;
  g.group_id = ring.group_id;
  g.id_key = key_hex(ring.id_key);
  for (const auto& [fp, e] : ring.epochs) g.epochs.emplace(fp, EpochKey{e.counter, key_hex(e.key)});
  for (const auto& [fp, k] : ring.retired) g.retired.emplace(fp, key_hex(k));
  for (const auto& k : ring.retired_ids) g.retired_ids.push_back(key_hex(k));
  return g;
}

// Passes on the id key and every epoch, not just the current one, but none of the retired keys.
// The ring itself is unchanged.
GroupKeys group_keys_for_pairing(const Keyring& ring) {
  GroupKeys g = keyring_to_group_keys(ring);
  g.retired.clear();
  g.retired_ids.clear();
  return g;
}

// Starts a group with a random id of 32 hex digits, one id key and one epoch. The epoch counter
// starts at 1, and later epochs need a higher one to become current.
Keyring new_group_keys() {
  Keyring ring;
  ring.group_id = hex_encode(random_bytes(16));
  SecretBytes epoch = net::random_bytes_32();
  SecretBytes id = net::random_bytes_32();
  SecretKey32 epoch_key(std::span<const std::uint8_t, 32>(epoch.data(), 32));
  ring.id_key = SecretKey32(std::span<const std::uint8_t, 32>(id.data(), 32));
  ring.epochs.emplace(fingerprint_hex(epoch_key), EpochEntry{1, epoch_key});
  return ring;
}

Result<CurrentEpoch> keyring_current_epoch(const Keyring& ring) {
  const std::pair<const std::string, EpochEntry>* best = nullptr;
  // The map is in ascending fingerprint order, so the first of the highest counter wins ties.
  for (const auto& entry : ring.epochs) {
    // A strict comparison keeps the earlier entry on a tie: counters 3, 5 and 5 under fingerprints
    // a, b and c choose b. Every device with the same epochs therefore chooses the same key.
    if (!best || entry.second.counter > best->second.counter) best = &entry;
  }
  if (!best) return fail("sin llave de época");
  // The key is a pointer into the ring, so the ring must outlive the result and keep that epoch in
  // place.
  return CurrentEpoch{best->first, best->second.counter, &best->second.key};
}

// Current epochs are looked up before retired ones, and an unknown fingerprint gives null. The
// pointer refers to the ring's own entry.
const SecretKey32* keyring_find_epoch(const Keyring& ring, std::string_view fingerprint) {
  if (auto it = ring.epochs.find(std::string(fingerprint)); it != ring.epochs.end()) return &it->second.key;
  if (auto it = ring.retired.find(std::string(fingerprint)); it != ring.retired.end()) return &it->second;
  return nullptr;
}

// Lets target read what source sealed, without ever sealing with those keys: they go into retired,
// and keyring_current_epoch looks only at epochs. The two must be different rings, since the last
// loop would otherwise grow the list it is walking.
void keyring_retire_epochs(const Keyring& source, Keyring& target) {
  for (const auto& [fp, e] : source.epochs) target.retired.insert_or_assign(fp, e.key);
  for (const auto& [fp, k] : source.retired) target.retired.insert_or_assign(fp, k);
  target.retired_ids.push_back(source.id_key);
  for (const auto& k : source.retired_ids) target.retired_ids.push_back(k);
}

std::string chunk_id(const Keyring& ring, std::span<const std::uint8_t> plaintext) {
  return chunk_id_under(ring.id_key, plaintext);
}

// Depends on the id key and not on the epochs, so a new epoch leaves file ids as they are.
std::string file_id(const Keyring& ring, std::string_view folder, std::string_view path) {
  return zu::sync::file_id(ring.id_key.span(), folder, path);
}

// The aad is not stored in the result; open_with_epoch_key needs the same bytes again.
Result<std::vector<std::uint8_t>> seal_with_epoch_key(const Keyring& ring, std::span<const std::uint8_t> aad,
                                                      std::span<const std::uint8_t> plaintext) {
  auto cur = ZU_TRY(keyring_current_epoch(ring));
  std::vector<std::uint8_t> out;
  ZU_TRY(seal_under_into(cur.fingerprint, *cur.key, aad, plaintext, out));
  return out;
}

Result<std::vector<std::uint8_t>> chunk_seal(const Keyring& ring, std::string_view id,
                                             std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out;
  ZU_TRY(chunk_seal_into(ring, id, plaintext, out));
  return out;
}

// The id is taken as given and not compared with the plaintext here. A wrong one shows up only in
// chunk_open, which hashes the content again.
Status chunk_seal_into(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> plaintext,
                       std::vector<std::uint8_t>& out) {
  auto cur = ZU_TRY(keyring_current_epoch(ring));
  const std::string aad = chunk_aad(id);
  return seal_under_into(cur.fingerprint, *cur.key, net::bytes_of(aad), plaintext, out);
}

Result<SecretBytes> open_with_epoch_key(const Keyring& ring, std::span<const std::uint8_t> aad,
                                        std::span<const std::uint8_t> sealed) {
  // This minimum also keeps the fingerprint and the subspan below within range.
  if (sealed.size() < kSealedOverhead) return fail("sellado corto");
  const SecretKey32* key = key_of_sealed(ring, sealed);
  if (!key) return fail("unknown_epoch");
  return net::open_xchacha_blob(key->span(), sealed.subspan(kSealedFingerprintBytes), aad);
}

namespace {

// The epoch key a sealed chunk names, once it is long enough to name one.
Result<const SecretKey32*> sealed_chunk_key(const Keyring& ring, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kSealedOverhead) return fail("trozo corto");
  const SecretKey32* key = key_of_sealed(ring, sealed);
  if (!key) return fail("trozo de una época que este aparato no tiene");
  return key;
}

}  // namespace

Result<SecretBytes> chunk_open(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> sealed) {
  const SecretKey32* key = ZU_TRY(sealed_chunk_key(ring, sealed));
  const std::string aad = chunk_aad(id);
  auto plain = ZU_TRY(net::open_xchacha_blob(key->span(), sealed.subspan(kSealedFingerprintBytes),
                                             net::bytes_of(aad)));
  // Decryption has shown that the blob was sealed for this id; this shows that the content really
  // has that name.
  if (names_chunk(ring, id, plain)) return plain;
  return fail("el trozo no casa con su huella");
}

// Does the work of chunk_open in a buffer the caller can reuse. On every failure plain is left
// empty.
Status chunk_open_into(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> sealed,
                       SecretBuffer& plain) {
  // Emptied before anything can fail, so an early return does not leave the previous chunk's
  // content looking like this one's.
  plain.resize_for_overwrite(0);
  const SecretKey32* key = ZU_TRY(sealed_chunk_key(ring, sealed));
  const std::string aad = chunk_aad(id);
  // The overhead is fixed, so the plaintext length is known before decryption.
  plain.resize_for_overwrite(sealed.size() - kSealedOverhead);
  if (Status opened = net::open_xchacha_blob_into(key->span(), sealed.subspan(kSealedFingerprintBytes),
                                                  net::bytes_of(aad), plain.span());
      !opened) {
    plain.resize_for_overwrite(0);
    return opened;
  }
  if (names_chunk(ring, id, plain.span())) return {};
  // The wipe has to come before the resize: afterwards size() is 0 and nothing would be cleared.
  secure_wipe(plain.data(), plain.size());
  plain.resize_for_overwrite(0);
  return fail("el trozo no casa con su huella");
}

}  // namespace zu::sync
