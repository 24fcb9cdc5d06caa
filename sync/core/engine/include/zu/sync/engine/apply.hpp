// Making a version received from another device true here: the decision by
// version vectors (ignore, store only, apply, or resolve a conflict) and the
// placement of a version through side files, so that a synchronised file is
// never half-written and content this device has not recorded is never lost.
// Runs inside engine jobs (the caller holds the job lock); the database mutex
// is taken only around single steps.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/engine/beneath.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {

struct ApplyDecision {
  struct Ignore {};
  struct StoreOnly {
    FileRec rec;
  };
  struct Apply {
    FileRec rec;
  };
  struct Conflict {
    FileRec winner;  // carries the merged vector
    bool received_won = false;
    FileRec loser;
  };
  std::variant<Ignore, StoreOnly, Apply, Conflict> v;
};

// What became of one received record. Parked (its chunks are not all here)
// is told apart from Unchanged so that the pending job keeps the row; Refused
// (kNotAFileAtTarget, logged once and set as the folder's error) so that
// nobody retries it.
struct ApplyResult {
  enum class Kind { Unchanged, Parked, Changed, Refused };
  Kind kind = Kind::Unchanged;
  std::vector<std::string> paths;  // Changed: folder-relative, own path first
};

// Whether version a beats version b: greater sha, then greater by, then later
// at; on a full tie b wins.
bool version_wins(const FileRec& a, const FileRec& b);

// The decision for a received record against the local row (none: no row).
ApplyDecision decide_remote_record(const FileRec& received, const std::optional<FileRow>& local);

// Decides and carries out one received record from the sending device.
Result<ApplyResult> engine_apply_remote_record(FolderEngine& engine, const Keyring& ring,
                                               const AppManifest& manifest, std::string_view from_device,
                                               const FileRec& received);

// Puts rec on disk and in its row (a live version or a deletion) given the
// local row read before the decision. Gives the changed paths, rec's own first.
Result<std::vector<std::string>> apply_file_change(FolderEngine& engine, const Keyring& ring,
                                                   const AppManifest& manifest, const std::optional<FileRow>& local,
                                                   const FileRec& rec);

// A live version is never put where a symbolic link or another special file
// stands: swapped aside, nothing could bring it back. Trying again changes
// nothing, so the record is refused rather than retried.
inline constexpr std::string_view kNotAFileAtTarget = "hay un enlace simbólico u otro fichero especial con ese nombre";
bool is_refusal(const Error& error);

// Test-only: called with the name of each step of a placement once it is
// done ("decided", "assembled", "swapped", "old-aside", "new-in-place", "previous-kept",
// "stored", "del-aside", "del-done"), so a test can stop the process there.
class ScopedApplyStepHook {
 public:
  using Fn = std::function<void(std::string_view step)>;
  explicit ScopedApplyStepHook(Fn fn);
  ~ScopedApplyStepHook();
  ScopedApplyStepHook(const ScopedApplyStepHook&) = delete;
  ScopedApplyStepHook& operator=(const ScopedApplyStepHook&) = delete;

 private:
  Fn mine_;
  const Fn* previous_;
};

}  // namespace zu::sync
