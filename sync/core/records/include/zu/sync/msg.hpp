// Msg: every message two engines exchange in message frames, on the control
// stream (hello, records, want, index, bye, summary) and the pairing stream
// (pair_*). The reader checks JSON form and types only; what the texts mean is
// for the code that uses the message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/group_records.hpp"

namespace zu::sync {

inline constexpr std::uint32_t PEER_PROTO = 2;

struct MsgHello {
  std::uint32_t proto = 0;
  std::string device;
  std::string name;
  std::string platform;
  std::string db_id;
  std::string group;
  std::vector<std::string> folders;
  std::vector<std::string> addrs;
  bool anchor = false;
  friend bool operator==(const MsgHello&, const MsgHello&) = default;
};

struct MsgRecords {
  std::vector<Record> records;
  friend bool operator==(const MsgRecords&, const MsgRecords&) = default;
};

struct MsgWant {
  std::int64_t since = 0;
  friend bool operator==(const MsgWant&, const MsgWant&) = default;
};

struct MsgIndex {
  std::vector<WireRec> recs;
  std::int64_t last = 0;
  friend bool operator==(const MsgIndex&, const MsgIndex&) = default;
};

struct MsgBye {
  std::string reason;
  friend bool operator==(const MsgBye&, const MsgBye&) = default;
};

struct MsgSummary {
  std::vector<std::string> folders;
  std::map<std::string, std::string> sums;
  friend bool operator==(const MsgSummary&, const MsgSummary&) = default;
};

struct MsgPairStart {
  std::string method;
  std::string spake;
  std::string name;
  std::string platform;
  std::string boxk;
  friend bool operator==(const MsgPairStart&, const MsgPairStart&) = default;
};

struct MsgPairSpake {
  std::string spake;
  friend bool operator==(const MsgPairSpake&, const MsgPairSpake&) = default;
};

struct MsgPairConfirm {
  std::string mac;
  friend bool operator==(const MsgPairConfirm&, const MsgPairConfirm&) = default;
};

struct MsgPairAccept {
  std::string mac;
  std::string sealed;
  friend bool operator==(const MsgPairAccept&, const MsgPairAccept&) = default;
};

struct MsgPairReject {
  std::string code;
  friend bool operator==(const MsgPairReject&, const MsgPairReject&) = default;
};

struct Msg {
  using Hello = MsgHello;
  using Records = MsgRecords;
  using Want = MsgWant;
  using Index = MsgIndex;
  using Bye = MsgBye;
  using Summary = MsgSummary;
  using PairStart = MsgPairStart;
  using PairSpake = MsgPairSpake;
  using PairConfirm = MsgPairConfirm;
  using PairAccept = MsgPairAccept;
  using PairReject = MsgPairReject;

  std::variant<Hello, Records, Want, Index, Bye, Summary, PairStart, PairSpake, PairConfirm, PairAccept, PairReject> v;
  friend bool operator==(const Msg&, const Msg&) = default;
};

// Appends the compact text of m.
void msg_serialize(const Msg& m, std::string& out);
// One frame body: one Msg, white space allowed after it.
Result<Msg> msg_deserialize(std::string_view body);

}  // namespace zu::sync
