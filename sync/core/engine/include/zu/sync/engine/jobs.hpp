// The engine jobs that bring other devices' records in and settle what waits:
// the ingest of a page of received records, the pending-records pass, and the
// user's decision on held deletions. Each holds the job lock while it changes
// folders and is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/engine/apply.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/file_records.hpp"

namespace zu::sync {

// Applies, holds or parks the records one peer sent; gives the largest seq
// among them (0 for none). A version whose only new counter is the sender's
// own is the sender's change: it is credited to the sender, whatever author
// it names.
Result<std::int64_t> engine_ingest_remote_records(FolderEngine& engine, std::string_view from_device,
                                                  const std::vector<FileRec>& records);

// Applies every pending row whose chunks are all present; gives how many. A
// row that failed waits pending_retry_delay_ms after its last try (by the
// engine clock) and meanwhile keeps its failure shown as the folder's error.
Result<std::uint64_t> engine_apply_pending(FolderEngine& engine);

// As above, where some versions' side files were assembled while their
// chunks arrived: `early` gives a row's own (none: the row assembles its
// own). Each such version is applied as a page of one, the folder it went
// into flushed before its row is committed.
using EarlySideFiles = std::function<std::optional<ApplyPage::Outside>(const FileRec&)>;
Result<std::uint64_t> engine_apply_pending(FolderEngine& engine, const EarlySideFiles& early);

// The wait after the last of tries failed tries: none before the first
// failure, then 2 s doubling with every failure, at most 10 minutes.
std::int64_t pending_retry_delay_ms(std::int64_t tries);

// The chunk ids of rec the store lacks, each once, in the record's order;
// none for a deletion.
std::vector<std::string> missing_chunk_ids(const FolderEngine& engine, const FileRec& rec);

// Carries out the folder's held deletions; gives how many.
Result<std::uint64_t> resolve_held_deletion(FolderEngine& engine, const AppManifest& manifest);
// Keeps the folder's held files (bringing them back where they are gone);
// gives how many.
Result<std::uint64_t> reject_held_deletions(FolderEngine& engine, const AppManifest& manifest);

}  // namespace zu::sync
