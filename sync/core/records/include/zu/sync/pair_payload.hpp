// What a pairing host hands a joining device: the group's keys, the whole
// group log, the host's addresses and name. Lives for one pairing only; its
// text holds key material, so it is built in wiping memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/secret.hpp"
#include "zu/sync/group_records.hpp"
#include "zu/sync/keys.hpp"

namespace zu::sync {

struct PairPayload {
  GroupKeys keys;
  std::vector<Record> records;
  std::vector<std::string> addrs;
  std::string name;
  friend bool operator==(const PairPayload&, const PairPayload&) = default;
};

SecretString pair_payload_to_json(const PairPayload& p);
Result<PairPayload> pair_payload_from_str(std::string_view text);

}  // namespace zu::sync
