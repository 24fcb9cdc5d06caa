/*
 * Tests the pairing of two devices step by step: drawing an eight-digit code, SPAKE2 over its
 * digits, the MACs by which each side shows that it holds the agreed key, and the payload key
 * derived at the end. Rigged random sources make the drawing of codes repeatable, and Python's
 * spake2 and hmac and the b3sum program supply results computed apart from the library. A wrong
 * code does not fail the key agreement itself: both sides finish with different keys, and the MAC
 * check is where this turns into bad_code.
 */
#include "zu/net/pairing_crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "zu/encoding.hpp"
#include "zu/net/sealed.hpp"
#include "zu/random.hpp"
#include "zu/testing/process.hpp"

namespace zu::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view h) { return hex_decode(h).value(); }

// Feeds the given 32-bit words (little-endian) to the random source.
class WordSource {
 public:
  explicit WordSource(std::vector<std::uint32_t> words) {
    for (auto w : words)
      for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  // Returns void because ASSERT_FALSE leaves the function with a plain return; bytes of out not
  // yet filled then keep their old values.
  void operator()(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      ASSERT_FALSE(bytes_.empty()) << "drew more than the test supplied";
      b = bytes_.front();
      bytes_.pop_front();
    }
  }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::deque<std::uint8_t> bytes_;
};

TEST(PairingCode, WordsMapToCodes) {
  struct Case {
    std::vector<std::uint32_t> words;
    std::string code;
  };
  // The code is the high half of word * 10^8, and the low half decides whether the word is kept.
  // Low halves up to 3,199,999,999 pass, which leaves exactly 32 words for each code and so no
  // bias. The word 7 gives 700,000,000: high half 0, low half accepted.
  const Case cases[] = {
      {{0}, "00000000"},
      {{1804}, "00000042"},          // 1804 * 10^8 = 42 * 2^32 + 11,373,568
      {{0xFFFFFFFF, 1804}, "00000042"},  // low half above the zone: drawn again
      {{0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFF6, 7}, "00000000"},  // the ten top words are rejected
      {{0xFFFFFFF5}, "99999999"},    // the highest word accepted
  };
  for (const auto& c : cases) {
    // The lambda shares the source with the test, so left() afterwards tells how much was drawn; 0
    // means that each word was used, the rejected ones included.
    auto source = std::make_shared<WordSource>(c.words);
    ScopedRandom pinned([source](std::span<std::uint8_t> out) { (*source)(out); });
    EXPECT_EQ(new_pairing_code(), c.code);
    EXPECT_EQ(source->left(), 0u) << c.code;
  }
}

// The rejection rule as written: accepted exactly when the low half of
// word * 10^8 is at most 0xBEBC1FFF.
TEST(PairingCode, RejectionBoundary) {
  for (std::uint32_t w : {0xFFFFFFF5u, 0xFFFFFFF6u, 0xFFFFFFF8u, 0xFFFFFFF9u, 0xFFFFFFFAu, 0xFFFFFFFFu, 0x80000000u, 0x12345678u}) {
    // For 0xFFFFFFF5, which is 11 below 2^32, the low half is 2^32 - 11 * 10^8 = 3,194,967,296 and
    // passes; for 0xFFFFFFF6 it is 3,294,967,296 and does not.
    const std::uint64_t p = static_cast<std::uint64_t>(w) * 100'000'000u;
    const bool accepted = static_cast<std::uint32_t>(p) <= 0xBEBC1FFFu;
    // The spare word 0 is there for a second draw. An accepted w leaves its 4 bytes unread, a
    // rejected one uses them and gives 00000000.
    auto source = std::make_shared<WordSource>(std::vector<std::uint32_t>{w, 0});
    ScopedRandom pinned([source](std::span<std::uint8_t> out) { (*source)(out); });
    const std::string code = new_pairing_code();
    if (accepted) {
      char want[16];
      std::snprintf(want, sizeof want, "%08u", static_cast<unsigned>(p >> 32));
      EXPECT_EQ(code, want) << w;
      EXPECT_EQ(source->left(), 4u) << w;
    } else {
      EXPECT_EQ(code, "00000000") << w;
      EXPECT_EQ(source->left(), 0u) << w;
    }
  }
}

// 100,000 codes from a fixed-seed generator: every digit position must be
// uniform. The seed is fixed, so the test cannot flake; the bound (chi-square
// over 9 degrees of freedom below 40, p < 1e-5 for a fair source) is loose
// enough that a correct mapping passes with any seed, while a modulo bias or a
// dropped leading digit fails it by orders of magnitude.
TEST(PairingCode, DigitsAreUniform) {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  // state is declared before pinned, so it outlives the source that refers to it.
  ScopedRandom pinned([&](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      state += 0x9E3779B97F4A7C15ULL;  // splitmix64
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      b = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
  });
  constexpr int kDraws = 100'000;
  std::array<std::array<int, 10>, 8> counts{};
  for (int i = 0; i < kDraws; ++i) {
    const std::string code = new_pairing_code();
    ASSERT_EQ(code.size(), 8u);
    for (std::size_t pos = 0; pos < 8; ++pos) {
      ASSERT_TRUE(code[pos] >= '0' && code[pos] <= '9') << code;
      ++counts[pos][code[pos] - '0'];
    }
  }
  for (std::size_t pos = 0; pos < 8; ++pos) {
    double chi2 = 0;
    for (int d = 0; d < 10; ++d) {
      const double diff = counts[pos][d] - kDraws / 10.0;
      // 10,000 of each digit are expected. A digit that is off by 100 adds 100 * 100 / 10,000 = 1.
      chi2 += diff * diff / (kDraws / 10.0);
    }
    EXPECT_LT(chi2, 40.0) << "position " << pos;
  }
}

TEST(PairingCode, FromTheSystemSourceHasEightDigits) {
  for (int i = 0; i < 100; ++i) {
    const std::string code = new_pairing_code();
    ASSERT_EQ(code.size(), 8u);
    // A drawn code is already plain digits, so the filter meant for typed text must leave it
    // alone.
    EXPECT_EQ(pairing_code_digits(code), code);
  }
}

TEST(PairingCode, DigitsTable) {
  // Everything but 0 to 9 is dropped, and the result is not cut to eight: the second hex token
  // gives 20 digits, the first none.
  const std::pair<std::string, std::string> cases[] = {
      {"12345678", "12345678"},
      {"1234 5678", "12345678"},
      {"1234-5678", "12345678"},
      {" 12-34 56\t78\n", "12345678"},
      {"00000042", "00000042"},
      {"abcdefabcdefabcdefabcdefabcdefab", ""},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "01234569788796543210"},
      {"١٢٣", ""},  // only ASCII digits count
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pairing_code_digits(in), out) << in;
}

// Runs Debian's python3-spake2 as the other side: it gets our message and
// prints its own and the key it agreed.
struct PythonSide {
  std::string message_hex;
  std::string key_hex;
};
// start() must come before finish(), and each result is printed on its own line. The library must
// use the same two ids in the same roles, or equal passwords would still give different keys.
PythonSide python_spake(char side, const std::string& password, const std::string& our_message_hex) {
  const std::string script = R"(
import sys
from spake2 import SPAKE2_A, SPAKE2_B
side, pw, peer = sys.argv[1], sys.argv[2].encode(), bytes.fromhex(sys.argv[3])
cls = SPAKE2_A if side == "A" else SPAKE2_B
s = cls(pw, idA=b"veltrano-pair-joiner", idB=b"veltrano-pair-host")
print(s.start().hex())
print(s.finish(peer).hex())
)";
  auto r = testing::run_process({"/usr/bin/python3", "-c", script, std::string(1, side), password, our_message_hex});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  PythonSide out;
  const auto nl = r.out.find('\n');
  if (nl == std::string::npos) return out;
  out.message_hex = r.out.substr(0, nl);
  // With 66 characters of message the first newline is at 66 and the second at 131, which leaves
  // 131 - 66 - 1 = 64 characters of key.
  out.key_hex = r.out.substr(nl + 1, r.out.find('\n', nl + 1) - nl - 1);
  return out;
}

TEST(PairSpake, InteropWithPythonSpake2) {
  struct Case {
    PairSide ours;
    std::string our_password_text;  // as typed
    std::string their_password;     // digits, as the other side uses them
    bool agree;
  };
  // Our side gets the text as typed and Python gets bare digits, so the rows with a dash or a hex
  // token agree only if our side filters before it starts.
  const Case cases[] = {
      {PairSide::Joiner, "12345678", "12345678", true},
      {PairSide::Host, "12345678", "12345678", true},
      {PairSide::Joiner, "1234-5678", "12345678", true},
      {PairSide::Host, "00000042", "00000042", true},
      // a link token without decimal digits: both passwords empty
      {PairSide::Joiner, "abcdefabcdefabcdefabcdefabcdefab", "", true},
      {PairSide::Host, "abcdefabcdefabcdefabcdefabcdefab", "", true},
      {PairSide::Joiner, "12345678", "12345679", false},
      {PairSide::Host, "12345678", "87654321", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.our_password_text + (c.ours == PairSide::Host ? " host" : " joiner"));
    auto ours = start_pair_spake(c.our_password_text, c.ours);
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(ours->message()[0], c.ours == PairSide::Joiner ? 'A' : 'B');
    const char their_side = c.ours == PairSide::Joiner ? 'B' : 'A';
    // Our message is read here, before finish_pair_spake takes the state by move.
    const PythonSide theirs = python_spake(their_side, c.their_password, hex_encode(ours->message()));
    // 33 bytes in hex: the side byte and a 32-byte element.
    ASSERT_EQ(theirs.message_hex.size(), 66u);
    const PairSide peer = c.ours == PairSide::Joiner ? PairSide::Host : PairSide::Joiner;
    auto key = finish_pair_spake(std::move(*ours), unhex(theirs.message_hex));
    // This holds for the rows with a wrong password too: neither side can tell yet that the keys
    // differ.
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_EQ(key->size(), 32u);
    EXPECT_EQ(hex_encode(*key) == theirs.key_hex, c.agree) << theirs.key_hex;

    // The confirmation as the exchange runs it: the peer's MAC made with its key.
    const Bytes context(32, 0x5C);
    const Bytes their_key = unhex(theirs.key_hex);
    // The MAC depends on the side that sends it, so it is both made and checked with peer.
    const auto their_mac = pair_confirm_mac(their_key, peer, context);
    auto checked = verify_pair_confirm_mac(*key, peer, context, their_mac);
    if (c.agree) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), "bad_code");
    }
  }
}

TEST(PairSpake, OurTwoSidesAgree) {
  auto joiner = start_pair_spake("1234 5678", PairSide::Joiner).value();
  auto host = start_pair_spake("12345678", PairSide::Host).value();
  const auto jm = joiner.message(), hm = host.message();
  auto kj = finish_pair_spake(std::move(joiner), hm).value();
  auto kh = finish_pair_spake(std::move(host), jm).value();
  EXPECT_EQ(kj, kh);
  // Fresh scalars: another run agrees on another key.
  auto j2 = start_pair_spake("12345678", PairSide::Joiner).value();
  EXPECT_NE(j2.message(), jm);
}

TEST(PairSpake, MalformedPeerMessages) {
  auto make_joiner = [] { return start_pair_spake("12345678", PairSide::Joiner).value(); };
  auto host = start_pair_spake("12345678", PairSide::Host).value();
  Bytes good(host.message().begin(), host.message().end());

  // Finishing uses up a joiner, so each message meets a new one started with the same code.
  auto reason = [&](const Bytes& msg) {
    auto r = finish_pair_spake(make_joiner(), msg);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(reason(good), "ok");
  EXPECT_EQ(reason(Bytes(good.begin(), good.end() - 1)), "SPAKE2: wrong message length");
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(reason(longer), "SPAKE2: wrong message length");
  EXPECT_EQ(reason({}), "SPAKE2: wrong message length");

  Bytes same_side = good;
  // A joiner is side A and must hear from B; neither its own letter nor an unknown one will do.
  same_side[0] = 'A';
  EXPECT_EQ(reason(same_side), "SPAKE2: message from the wrong side");
  Bytes unknown_side = good;
  unknown_side[0] = 'S';
  EXPECT_EQ(reason(unknown_side), "SPAKE2: message from the wrong side");

  Bytes off_curve(33, 0);
  off_curve[0] = 'B';
  // The element is little-endian, so byte 1 of the message is the lowest byte of y.
  off_curve[1] = 2;  // y = 2 is not on the curve
  EXPECT_EQ(reason(off_curve), "SPAKE2: corrupt message");
  Bytes identity(33, 0);
  identity[0] = 'B';
  identity[1] = 1;  // the neutral element
  EXPECT_EQ(reason(identity), "SPAKE2: corrupt message");

  // Our own element sent back with the other side's byte.
  auto joiner = make_joiner();
  Bytes reflected(joiner.message().begin(), joiner.message().end());
  // With the letter changed the side check passes, and the comparison with the joiner's own
  // element is left to refuse it.
  reflected[0] = 'B';
  EXPECT_EQ(finish_pair_spake(std::move(joiner), reflected).error().text(), "SPAKE2: reflected message");
}

TEST(PairConfirm, MacsAndLengths) {
  const Bytes key(32, 0x11), context(32, 0x22);
  const auto host_mac = pair_confirm_mac(key, PairSide::Host, context);
  const auto joiner_mac = pair_confirm_mac(key, PairSide::Joiner, context);
  // Key and context are the same, so the side alone must separate the two. Otherwise a side could
  // take its own MAC, sent back, for the peer's.
  EXPECT_NE(host_mac, joiner_mac);
  EXPECT_TRUE(verify_pair_confirm_mac(key, PairSide::Host, context, host_mac));
  EXPECT_TRUE(verify_pair_confirm_mac(key, PairSide::Joiner, context, joiner_mac));
  EXPECT_EQ(verify_pair_confirm_mac(key, PairSide::Joiner, context, host_mac).error().text(), "bad_code");
  EXPECT_EQ(verify_pair_confirm_mac(key, PairSide::Host, context, joiner_mac).error().text(), "bad_code");

  // Lengths are checked first: a right prefix or a right MAC with a byte more fails.
  Bytes shorter(host_mac.begin(), host_mac.end() - 1);
  Bytes longer(host_mac.begin(), host_mac.end());
  longer.push_back(0);
  EXPECT_EQ(verify_pair_confirm_mac(key, PairSide::Host, context, shorter).error().text(), "bad_code");
  EXPECT_EQ(verify_pair_confirm_mac(key, PairSide::Host, context, longer).error().text(), "bad_code");

  Bytes other_context = context;
  other_context[31] ^= 1;
  EXPECT_EQ(verify_pair_confirm_mac(key, PairSide::Host, other_context, host_mac).error().text(), "bad_code");
}

// HMAC-SHA256(key, label + context), checked against Python's hmac module.
TEST(PairConfirm, MacMatchesPythonHmac) {
  const Bytes key(32, 0x33), context(32, 0x44);
  auto r = testing::run_python(R"(
import hmac, hashlib
k = bytes([0x33]) * 32; c = bytes([0x44]) * 32
for label in (b"veltrano pair confirm host", b"veltrano pair confirm joiner"):
    print(hmac.new(k, label + c, hashlib.sha256).hexdigest())
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, hex_encode(pair_confirm_mac(key, PairSide::Host, context)) + "\n" +
                       hex_encode(pair_confirm_mac(key, PairSide::Joiner, context)) + "\n");
}

TEST(PairConfirm, ExporterContextIsJoinerFirst) {
  const std::string joiner(64, 'a'), host(64, 'b');
  // Both devices must arrive at the same string, so the order follows the roles and not who is
  // calling.
  EXPECT_EQ(pair_exporter_context(joiner, host), joiner + "|" + host);
  EXPECT_NE(pair_exporter_context(joiner, host), pair_exporter_context(host, joiner));
}

TEST(PairPayload, KeyMatchesB3sumAndSeals) {
  Bytes spake_key(32), context(32);
  for (std::size_t i = 0; i < 32; ++i) {
    // The key counts up from 0 and the context down from 0xF0 to 0xD1. They share no byte, so
    // swapping them in the derivation would change the result.
    spake_key[i] = static_cast<std::uint8_t>(i);
    context[i] = static_cast<std::uint8_t>(0xF0 - i);
  }
  SecretBytes key = pair_payload_key(spake_key, context);
  ASSERT_EQ(key.size(), 32u);
  std::string material(spake_key.begin(), spake_key.end());
  material.append(context.begin(), context.end());
  // The quoted string is BLAKE3's context for deriving a key; the material hashed under it is the
  // SPAKE2 key and then the context, 64 bytes.
  auto r = testing::run_process({"/usr/bin/b3sum", "--no-names", "--derive-key", "zusync pair payload v1"}, material);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(hex_encode(key) + "\n", r.out);

  const auto k32 = std::span<const std::uint8_t, 32>(key.data(), 32);
  auto sealed = seal_xchacha_blob(k32, bytes_of("{\"keys\":{}}"), bytes_of(kPairPayloadAad)).value();
  EXPECT_EQ(std::string(as_view(open_xchacha_blob(k32, sealed, bytes_of(kPairPayloadAad)).value())), "{\"keys\":{}}");
  // The key is right but the associated data is not; the tag covers both, so the blob must not
  // open.
  EXPECT_FALSE(open_xchacha_blob(k32, sealed, bytes_of("zusync pair payload v1")));
}

TEST(KeyFingerprint, Sha256Hex) {
  const std::array<std::uint8_t, 32> zero{};
  // SHA-256 of 32 zero bytes, the same digest from which the identity tests take the id of the
  // zero key.
  EXPECT_EQ(key_fingerprint_hex(zero), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

}  // namespace
}  // namespace zu::net
