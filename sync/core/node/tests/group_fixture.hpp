// Test support for the group log: devices with fixed keys (a seed each),
// records they sign, and a readable text of a folded state for comparisons.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "zu/encoding.hpp"
#include "zu/net/identity.hpp"
#include "zu/sync/node/group_sign.hpp"
#include "zu/sync/node/group_state.hpp"

namespace zu::sync::testing {

// The 32 seed bytes count up from `first`, wrapping past 255, so the same argument gives the same
// key pair in every run and golden values can rely on it.
inline net::DeviceIdentity identity_from_seed(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  std::array<std::uint8_t, 32> pub{};
  std::array<std::uint8_t, 64> sk{};
  // sodium_init returns 1 when the library was already initialised, which is normal from the
  // second device on; only a negative value is a failure.
  EXPECT_GE(sodium_init(), 0);
  crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
  auto id = net::make_device_certificate(net::encode_ed25519_pkcs8_v2(seed, pub));
  EXPECT_TRUE(id) << id.error().text();
  return std::move(*id);
}

// A device that signs records of one group; its box key is a real X25519 key.
struct Signer {
  net::DeviceIdentity id;
  // Lower-case hex of the public key, the form in which records and the maps of a state refer to a
  // device.
  std::string key;
  std::array<std::uint8_t, 32> box_secret{};
  std::string boxk;
  std::string name;

  Signer(std::uint8_t seed, std::string device_name) : id(identity_from_seed(seed)), name(std::move(device_name)) {
    key = hex_encode(id.public_key);
    // The sum is an int and the cast keeps its low byte: seed 40 gives 280, so the secret starts
    // at 24.
    for (std::size_t i = 0; i < box_secret.size(); ++i) box_secret[i] = static_cast<std::uint8_t>(seed * 7 + i);
    std::array<std::uint8_t, 32> pub{};
    // X25519 clamps the scalar itself, so any 32 bytes serve as a secret.
    crypto_scalarmult_base(pub.data(), box_secret.data());
    boxk = hex_encode(pub);
  }

  DeviceInfo info(bool trusted = true) const { return DeviceInfo{key, boxk, name, "linux", trusted}; }

  Record sign(Body body) const {
    auto r = sign_group_record(id, std::move(body));
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*r);
  }
  // Names the signer itself as first device; a genesis naming another device has to be built
  // through sign().
  Record genesis(const std::string& group, std::int64_t at = 1) const { return sign(Body{Body::Genesis{group, info(), at}}); }
  Record add(const std::string& group, const DeviceInfo& dev, std::int64_t at = 2) const {
    return sign(Body{Body::Add{group, dev, at}});
  }
  Record propose(const std::string& group, const std::string& target, std::int64_t at = 3) const {
    return sign(Body{Body::Propose{group, target, at}});
  }
  // The revocation refers to its proposal by record id, so the proposal must be signed first.
  // `keep` takes the ids of the target's records that are to go on counting.
  Record revoke(const std::string& group, const std::string& target, const Record& proposal,
                std::vector<std::string> keep = {}, std::int64_t at = 4) const {
    return sign(Body{Body::Revoke{group, target, group_record_id(proposal), std::move(keep), at}});
  }
};

// Every field of a state, one line each, for readable failures.
inline std::string state_text(const GroupState& g) {
  std::string out = "group " + g.group + "\n";
  for (const auto& [k, m] : g.members)
    out += "member " + k + " " + m.boxk + " " + m.name + " " + m.platform + (m.trusted ? " trusted " : " untrusted ") +
           m.device_id + " " + m.by + " " + std::to_string(m.at) + "\n";
  for (const auto& [k, d] : g.removed)
    out += "removed " + k + " " + d.device_id + " " + d.name + " " + d.by + " " + std::to_string(d.at) + "\n";
  for (const auto& p : g.proposals)
    out += "proposal " + p.id + " " + p.target + " " + p.name + " " + p.by + " " + std::to_string(p.at) + "\n";
  // Keys records, like proposals, are written in the order the state holds them, so a difference
  // in order alone changes the text.
  for (const auto& k : g.keys) out += "keys " + group_record_id(k) + "\n";
  return out;
}

}  // namespace zu::sync::testing
