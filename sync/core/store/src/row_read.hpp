// Row readers shared by the table modules.
#pragma once

#include "zu/error.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/store/sqlite.hpp"

namespace zu::sync::detail {

// Positions 0 to 10: folder, path, deleted, size, sha, chunks, vv, by, at, seq, flags.
Result<FileRec> file_rec_from_row(const sql::Statement& st);

}  // namespace zu::sync::detail
