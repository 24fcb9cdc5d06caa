// Sealed wire records: a FileRec leaves the device only as a WireRec, its
// folder and keyed file id in the clear and the whole record sealed under the
// group's current epoch key, bound to that folder and file id. Pure functions
// that only read the keyring (the caller holds its read lock).
#pragma once

#include "zu/error.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {

// Errors: "sin llave de época", "cifrar".
Result<WireRec> seal_wire_record(const Keyring& ring, const FileRec& rec);
// Errors: "base64", "sellado corto", "unknown_epoch", "cifrado corto", "no se
// pudo descifrar", the JSON reader's, "registro que no casa con su id".
Result<FileRec> open_wire_record(const Keyring& ring, const WireRec& wire);

}  // namespace zu::sync
