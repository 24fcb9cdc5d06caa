// Epoch key shares: a keys record seals the key to every member that can be
// sealed to (one bad box key is skipped, never fatal), and a device installs
// exactly the keys shared to it whose fingerprint matches.
#include <gtest/gtest.h>

#include "group_fixture.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/node/epoch_shares.hpp"

namespace zu::sync {
namespace {

using testing::Signer;

const std::string kG = "0123456789abcdef0123456789abcdef";

// Three devices whose seed ranges do not overlap, one epoch key, and the folded state of a group
// that A founded and added B and C to. The group log holds no keys record yet, so each test
// supplies its own.
struct Fixture {
  Signer a{1, "A"}, b{40, "B"}, c{80, "C"};
  std::array<std::uint8_t, 32> key{};
  GroupState state;
  Fixture() {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(200 + i);
    state = group_fold_log(std::vector{a.genesis(kG), a.add(kG, b.info()), a.add(kG, c.info())});
  }
  std::string fp() const { return epoch_fingerprint_hex(key); }
  // Its epochs map starts empty, so whatever a test later finds there was installed by
  // check_epoch_share.
  Keyring empty_ring() const { return Keyring{kG, SecretKey32(key), {}, {}, {}}; }
};

TEST(EpochShares, EveryMemberOpensItsOwnShare) {
  Fixture f;
  auto rec = build_keys_record(f.a.id, f.state, 3, f.key, 77);
  ASSERT_TRUE(rec) << rec.error().text();
  const auto& body = std::get<Body::Keys>(rec->body.v);
  EXPECT_EQ(body.fp, f.fp());
  EXPECT_EQ(body.shares.size(), 3u);
  // The 32-byte key grows by 72 bytes when sealed, hence 104 once the base64 is decoded.
  EXPECT_EQ(base64_decode(body.shares.begin()->second)->size(), 104u);
  EXPECT_TRUE(verify_group_record(*rec));

  GroupState with_keys = f.state;
  with_keys.keys.push_back(*rec);
  for (const Signer* s : {&f.a, &f.b, &f.c}) {
    // Each member needs a fresh ring: with a shared one, A's share would already have installed
    // the fingerprint and the checks for B and C would return 0.
    Keyring ring = f.empty_ring();
    EXPECT_EQ(check_epoch_share(with_keys, s->key, s->box_secret, ring), 1u);
    ASSERT_TRUE(ring.epochs.contains(f.fp()));
    EXPECT_EQ(ring.epochs.at(f.fp()).counter, 3u);
    EXPECT_EQ(check_epoch_share(with_keys, s->key, s->box_secret, ring), 0u) << "a known fingerprint is not opened again";
  }
  EXPECT_TRUE(members_missing_share(with_keys, f.fp()).empty());
  EXPECT_EQ(members_missing_share(with_keys, "0000000000000000").size(), 3u);
}

TEST(EpochShares, SharesThatDoNotFitAreIgnored) {
  Fixture f;
  // Builds a state with one share for B. The group and fp arguments go only into the associated
  // data of the sealed box, while the record names kG and record_fp, so a case can make the two
  // disagree. A signs the record properly, leaving the share itself as the one thing that does not
  // fit.
  auto forged = [&](std::string group, std::string fp, std::span<const std::uint8_t> plain, std::string record_fp) {
    std::string aad = "zusync keys|" + group + "|" + fp;
    const auto box = net::seal_box_to_key(parse_key32_hex(f.b.boxk)->span(), plain, net::bytes_of(aad));
    Body::Keys k{kG, 5, std::move(record_fp), {{f.b.key, base64_encode(*box)}}, 1};
    GroupState s = f.state;
    s.keys.push_back(f.a.sign(Body{std::move(k)}));
    return s;
  };
  std::array<std::uint8_t, 31> short_key{};
  std::array<std::uint8_t, 33> long_key{};
  std::array<std::uint8_t, 32> other{};
  // Right length and properly sealed, so it fails only because its fingerprint differs from the
  // one the record claims.
  other.fill(9);
  struct Case {
    const char* what;
    GroupState state;
  };
  const Case cases[] = {
      {"other group in the associated data", forged("ffffffffffffffffffffffffffffffff", f.fp(), f.key, f.fp())},
      {"other fp in the associated data", forged(kG, "0011223344556677", f.key, f.fp())},
      {"31 bytes", forged(kG, f.fp(), short_key, f.fp())},
      {"33 bytes", forged(kG, f.fp(), long_key, f.fp())},
      {"key of another fingerprint", forged(kG, f.fp(), other, f.fp())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Keyring ring = f.empty_ring();
    EXPECT_EQ(check_epoch_share(c.state, f.b.key, f.b.box_secret, ring), 0u);
    EXPECT_TRUE(ring.epochs.empty());
  }
}

TEST(EpochShares, AMemberWithoutAUsableBoxKeyIsSkipped) {
  Fixture f;
  DeviceInfo bad = Signer(120, "Bad").info();
  bad.boxk = "zz";
  DeviceInfo small_order = Signer(121, "Zero").info();
  small_order.boxk = std::string(64, '0');
  const auto state = group_fold_log(std::vector{f.a.genesis(kG), f.a.add(kG, f.b.info()), f.a.add(kG, bad),
                                                f.a.add(kG, small_order)});
  std::vector<SkippedMember> skipped;
  auto rec = build_keys_record(f.a.id, state, 2, f.key, 1, &skipped);
  ASSERT_TRUE(rec) << rec.error().text();
  // The fold admits all four devices, whatever their box keys; only A and B get a share.
  EXPECT_EQ(std::get<Body::Keys>(rec->body.v).shares.size(), 2u);
  ASSERT_EQ(skipped.size(), 2u);
  // Keyed by name so that the checks do not depend on the order in which members are skipped.
  std::map<std::string, std::string> why;
  for (const auto& s : skipped) why[s.name] = s.error;
  EXPECT_EQ(why["Bad"], "llave de sobre");
  EXPECT_EQ(why["Zero"], "llave X25519 no válida");
  EXPECT_EQ(*seal_group_key_share("zz", kG, f.fp(), f.key).error().message().data(), 'l');
  // Skipping stops being harmless when nobody is left: with the bad device as the sole recipient,
  // the build fails instead of giving a record without shares.
  const std::vector<std::string> only_bad{bad.key};
  EXPECT_FALSE(build_keys_record_for(f.a.id, state, only_bad, 2, f.key, 1));
}

}  // namespace
}  // namespace zu::sync
