// Sealed wire records: what one member seals another opens, the clear folder
// and file id are bound to the seal, and the error of each way it can fail.
#include <gtest/gtest.h>

#include "zu/encoding.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/node/wire_seal.hpp"

namespace zu::sync {
namespace {

// The path holds a space and a two-byte UTF-8 letter, so the round trip covers more than ASCII.
// The single chunk's length equals the file size, 5.
FileRec sample() {
  return FileRec{"pass", "dir/vault \xc3\xa9.zpass", false, 5, std::string(64, 'a'), {{std::string(64, 'b'), 5}},
                 {{"AAAAAAAAAAAAAAAA", 3}}, "AAAAAAAAAAAAAAAA", 1767225600000, 12, 0};
}

TEST(WireSeal, OpensWhatAnotherMemberSealed) {
  const Keyring ring = new_group_keys();
  // The ring must be copied, since a second new_group_keys call would make an epoch that cannot
  // open this record.
  const Keyring copy = ring;  // the other member's keyring
  const auto w = seal_wire_record(ring, sample());
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->folder, "pass");
  EXPECT_EQ(w->seq, 12);
  EXPECT_EQ(w->fid, file_id(ring, "pass", sample().path));
  auto opened = open_wire_record(copy, *w);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, sample());

  // The seal is bound to folder and fid but not to seq, so the edited record still opens, and its
  // outer 99 replaces the sealed 12.
  WireRec later = *w;
  later.seq = 99;
  EXPECT_EQ(open_wire_record(copy, later)->seq, 99);
}

TEST(WireSeal, RetiredEpochsStillOpen) {
  const Keyring old_ring = new_group_keys();
  const auto w = *seal_wire_record(old_ring, sample());
  Keyring fresh = new_group_keys();
  EXPECT_EQ(open_wire_record(fresh, w).error().message(), "unknown_epoch");
  keyring_retire_epochs(old_ring, fresh);
  // Opening recomputes the file id with the ring's id key; with another key the seal would open
  // but the fid would not match.
  fresh.id_key = old_ring.id_key;  // same group, new epoch
  EXPECT_TRUE(open_wire_record(fresh, w));
}

TEST(WireSeal, EachFailureHasItsError) {
  const Keyring ring = new_group_keys();
  const auto w = *seal_wire_record(ring, sample());
  // Each edit works on a fresh copy of the valid record, so a case differs from it only by its own
  // change.
  auto changed = [&](auto edit) {
    WireRec x = w;
    edit(x);
    return x;
  };
  // A record whose fid is not its own, sealed under that fid.
  FileRec other = sample();
  other.path = "elsewhere";
  // Binding to the original folder and fid lets this seal open, so the failure comes from the id
  // check on the path inside.
  const auto aad = wire_rec_associated_data(w.folder, w.fid);
  std::string json;
  file_rec_to_json_bytes(other, json);
  const auto wrong_fid = *seal_with_epoch_key(ring, net::bytes_of(aad), net::bytes_of(json));
  const auto not_json = *seal_with_epoch_key(ring, net::bytes_of(aad), net::bytes_of(std::string_view("{]")));
  struct Case {
    const char* what;
    WireRec wire;
    std::string error;
  };
  // Two plaintext bytes seal to 50, an overhead of 48, so 47 bytes are one too few for even an
  // empty text.
  const Case cases[] = {
      {"clear folder changed", changed([](WireRec& x) { x.folder = "test"; }), "no se pudo descifrar"},
      {"clear fid changed", changed([](WireRec& x) { x.fid[0] = x.fid[0] == 'a' ? 'b' : 'a'; }), "no se pudo descifrar"},
      {"padding missing", changed([&](WireRec& x) {
         // 50 bytes leave a remainder of 2 modulo 3, which guarantees a "=" for pop_back to
         // remove.
         x.sealed = base64_encode(not_json);  // 50 bytes: one "=" of padding
         x.sealed.pop_back();
       }),
       "base64"},
      {"short", changed([](WireRec& x) { x.sealed = base64_encode(std::string(47, 'x')); }), "sellado corto"},
      {"fid of another path", changed([&](WireRec& x) { x.sealed = base64_encode(wrong_fid); }),
       "registro que no casa con su id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = open_wire_record(ring, c.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // This seal opens but its text does not parse; only the refusal is checked, not the message.
  EXPECT_FALSE(open_wire_record(ring, changed([&](WireRec& x) { x.sealed = base64_encode(not_json); })));
}

}  // namespace
}  // namespace zu::sync
