// The group state: what a device's whole signed group log says the group is
// (its id, members, revoked devices, open revocation proposals and accepted
// key records), and the deterministic fold that derives it. Every device that
// holds the same records folds the same state, whatever order they came in.
// Plain values and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/sync/group_records.hpp"

namespace zu::sync {

struct GroupMember {
  std::string key;
  std::string boxk;
  std::string name;
  std::string platform;
  bool trusted = false;
  std::string device_id;  // 16 characters, no separators; empty for a key that is not 64 hex digits
  std::string by;         // who admitted it (the genesis device: itself)
  std::int64_t at = 0;
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct RemovedDevice {
  std::string device_id;
  std::string name;
  std::string by;  // the revoker
  std::int64_t at = 0;
  friend bool operator==(const RemovedDevice&, const RemovedDevice&) = default;
};

struct RevokeProposal {
  std::string id;  // record id of the propose
  std::string target;
  std::string name;
  std::string by;
  std::int64_t at = 0;
  friend bool operator==(const RevokeProposal&, const RevokeProposal&) = default;
};

struct GroupState {
  std::string group;                             // empty without a genesis
  std::vector<RevokeProposal> proposals;         // ascending by at, stable
  std::vector<Record> keys;                      // accepted keys records, in log order
  std::map<std::string, GroupMember> members;    // by key text
  std::map<std::string, RemovedDevice> removed;  // by key text
  friend bool operator==(const GroupState&, const GroupState&) = default;
};

// A fold stops after this many rounds of admitting and revoking.
inline constexpr int kFoldMaxIterations = 16;

GroupState group_fold_log(std::span<const Record> records);

// The records that verify, each with its id, in input order. Verdicts are
// remembered (by a digest of the whole record, at most kVerdictCacheSize of
// them) so that re-folding a known log checks no signature again.
inline constexpr std::size_t kVerdictCacheSize = 1 << 16;
struct VerifiedRecord {
  const Record* record = nullptr;
  std::string id;
};
std::vector<VerifiedRecord> group_fold_verified_records(std::span<const Record> records);
// Test and benchmark use: forgets every remembered verdict.
void group_fold_forget_verdicts();
std::vector<VerifiedRecord> group_fold_same_group(std::span<const VerifiedRecord> verified, std::string_view group);

// The body's group id, whatever its kind.
const std::string& body_group(const Body& body);

// The device id of a key of 64 hex digits, else empty.
std::string device_id_of_key_text(std::string_view key);

// A device id as users type it: "-" removed, a-z made A-Z.
std::string normalise_device_text(std::string_view text);

DeviceInfo device_info_clone(const GroupMember& m);

}  // namespace zu::sync
