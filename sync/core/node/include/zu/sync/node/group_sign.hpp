// Signing group-log records with this device's identity, and the canonical
// form the node asks of records it takes in. Verifying and naming records
// live beside their codec (zu/sync/group_records.hpp). Pure functions, safe
// from any thread.
#pragma once

#include "zu/error.hpp"
#include "zu/net/identity.hpp"
#include "zu/sync/group_records.hpp"

namespace zu::sync {

// Signs "zusync group v1|" + the body text. Error: "pkcs8: ..." when the
// identity's key does not decode.
Result<Record> sign_group_record(const net::DeviceIdentity& identity, Body body);

// `by` exactly 64 and `sig` exactly 128 lower-case hex digits. Other
// spellings of a valid record verify too but get ids of their own, so each
// would be stored and broadcast again; the fold ignores them anyway.
bool is_canonical_record_hex(const Record& r);

}  // namespace zu::sync
