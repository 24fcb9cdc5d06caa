// The one path by which the node's view of its group changes: records from
// peers are stored (intake), and after every change of the stored log the
// whole log is applied again (re-fold, install shared epoch keys, notice its
// own revocation, close the sessions of removed devices, complete missing key
// shares, tell the peers and the local API). Also the creation of a group,
// the admission of a paired device and the adoption of another device's group.
// Every call is synchronous, safe from any thread, and takes the node's locks
// one at a time (the secrets mutex, then the keyring lock, when both).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/group_records.hpp"
#include "zu/sync/node/node.hpp"
#include "zu/sync/pair_payload.hpp"

namespace zu::sync {

// Stores the verifying records of this device's group (all of them while it
// has none) that are written in canonical hex; re-applies when one was new.
Status node_receive_group_records(NodeState& node, std::vector<Record> records);

Status node_apply_group_log(NodeState& node);

// The member whose device id equals the text without "-", a-z made A-Z.
const GroupMember* group_member_by_device_id(const GroupState& group, std::string_view device_id);

// Replaces this device's group with the received one: the old group's
// records, peers, pending rows, file rows and held deletions go and the new
// log comes in, in one transaction that commits only once secrets.json holds
// the new keys (old epoch keys kept as retired); any failure leaves the old
// group as it was. Errors: "revoked" (the payload's group revoked this
// device), "not_added" (it does not list this device), "llaves de otro grupo" (the keys are not those of the log),
// database and file errors.
Result<std::string> node_adopt_group(NodeState& node, PairPayload payload, std::string_view host_key);

// A new group with this device's signed genesis, when it has none; its log
// and keys are stored as adoption stores them.
Status node_create_group(NodeState& node);

// This device's entry as it stands in a genesis or an add.
Result<DeviceInfo> node_own_device_info(NodeState& node);

// The pairing host's admission of a joiner: signs, stores and applies its
// `add`. The joiner's keys are checked here, before they enter the log: key
// and box key 64 hex digits, and a box key that can be sealed to. Errors:
// "not_member", "not_trusted", "llave de aparato", "llave de sobre",
// "llave X25519 no válida", signing and database errors.
Result<Record> node_admit_device(NodeState& node, DeviceInfo dev);

// What the pairing host hands the joiner: the keys (no retired ones), the whole log,
// this device's addresses and name. Error "no_group".
Result<PairPayload> node_pair_payload(NodeState& node);

}  // namespace zu::sync
