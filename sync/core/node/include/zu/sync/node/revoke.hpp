// Taking a device out of the group in two signed steps: a member proposes its
// revocation, a trusted member confirms it, and the confirmation rotates the
// group key at once (a new epoch shared to every device that stays). Also the
// lookups that find a group device from what a user typed. Lookups are pure;
// the operations are synchronous, work on their own group snapshot and take
// one lock at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zu/error.hpp"
#include "zu/sync/node/group_state.hpp"
#include "zu/sync/node/node.hpp"

namespace zu::sync {

// Exact device id (without "-", a-z as A-Z), else the one member of that name
// (ASCII case ignored), else the one member whose id starts with the text of
// at least 4 characters; none when nothing or several match.
const GroupMember* node_find_device(const GroupState& group, std::string_view text);

// A member's name, else a removed device's, else the id itself.
std::string group_device_name(const GroupState& group, std::string_view device_id);
bool group_is_member_key(const GroupState& group, std::string_view key);

// (target's name, proposal id). Errors: "not_member", "unknown_device".
Result<std::pair<std::string, std::string>> node_propose_revoke(NodeState& node, std::string_view text);
// The target's name. The revoke and the new epoch's keys record are stored in
// one transaction, so the target is never revoked while still holding the
// current key. Errors: "not_member", "not_trusted", "unknown_device",
// "cannot_confirm_self", "no_proposal", then signing, sealing, database errors.
Result<std::string> node_confirm_revoke(NodeState& node, std::string_view text);
// (name, already removed). A member is proposed and confirmed at once; a
// device already revoked is found by its name or by an id prefix of at least
// 4 characters, and nothing is written. Errors: "cannot_remove_self",
// "not_member", "not_trusted", "unknown_device" (also for a blank text).
Result<std::pair<std::string, bool>> node_remove_device(NodeState& node, std::string_view text);

}  // namespace zu::sync
