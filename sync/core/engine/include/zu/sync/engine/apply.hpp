// Making a version received from another device true here: the decision by
// version vectors (ignore, store only, apply, or resolve a conflict) and the
// placement of a version through side files, so that a synchronised file is
// never half-written and content this device has not recorded is never lost.
// Runs inside engine jobs (the caller holds the job lock); the database mutex
// is taken around single steps, or held by a page for all of them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/engine/beneath.hpp"
#include "zu/sync/engine/chunker.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/keyring.hpp"
#include "zu/sync/store/step_hook.hpp"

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

// A page of received records of one folder applied together: the side files
// of the versions it will place are assembled ahead and flushed in batches,
// each is then swapped into place (a new file, at a path with no row, by the
// batch itself once flushed, where nothing stands), the folders they went
// into are flushed once each, and the redundant-copy clean-up runs once per
// changed path. The caller commits the page's rows after flush_folders().
// Used by the one thread that holds the job lock; unused side files go when
// it goes, and so do new files put in place but never recorded.
class ApplyPage {
 public:
  ApplyPage();
  ~ApplyPage();
  ApplyPage(const ApplyPage&) = delete;
  ApplyPage& operator=(const ApplyPage&) = delete;

  // Starts assembling, on the engine's pool, the content of every live
  // record whose chunks are all stored and that differs from the path's live
  // row; they are flushed in batches, and a record's side file is handed out
  // (take, has_prepared, prepared_parent) only once its batch is flushed, so
  // the first records are applied while later ones are still assembled. A
  // record that cannot be assembled here is left to its own apply, which
  // reports the failure.
  Status prepare(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                 const std::vector<const FileRec*>& records);
  // Every folder a version was moved into, flushed once.
  Status flush_folders();
  // Changed paths of the page so far, each once, in the order first seen.
  const std::vector<std::string>& changed() const noexcept { return changed_; }

  // A side file assembled ahead: its name in its folder, and its identity
  // when it was flushed.
  struct Side {
    std::string name;
    FileStat stat;
  };
  // For the apply of one record: the side file assembled ahead for this
  // path and content, now in the caller's hands; none when there is none.
  std::optional<Side> take(const std::string& path, const std::string& sha);
  // Whether a side file for this path and content is assembled (and so all
  // its chunks were read), without taking it.
  bool has_prepared(const std::string& path, const std::string& sha);
  // The folder the side file for this path and content went into, opened
  // again from the descriptor the page keeps, with the target's name in it;
  // none when there is no such side file.
  std::optional<BeneathPath> prepared_parent(const std::string& path, const std::string& sha);
  // For a new file (no row when the page began): the identity of the file
  // the page already put at its path, with this content; none when it did not.
  std::optional<FileStat> placed_ahead(const std::string& path, const std::string& sha);
  // That file is recorded: its folder is flushed with the page.
  void take_placed(const std::string& path);
  // That file is left to the apply as any file at its path: the page no
  // longer removes it when it ends.
  void disown_placed(const std::string& path);
  // The folder a version went into, kept open to be flushed with the page;
  // the second form keeps at's own descriptor instead of a duplicate.
  void placed_in(const BeneathPath& at);
  void placed_in(BeneathPath&& at);
  void add_changed(const std::vector<std::string>& paths);

  // A side file for this path and content assembled and flushed outside the
  // page (while its chunks were still arriving), in the open folder dir:
  // handed out as one of the page's own, and removed with the page when
  // unused. A path the page already holds one for keeps that one.
  struct Outside {
    std::string sha;
    std::string name;    // the side file's, in dir
    std::string target;  // the file's own name in dir
    UniqueFd dir;
    std::string folder;  // dir's full path, for messages
    std::string full;    // the target's full path, for messages
    FileStat stat;       // the side file's identity once flushed
  };
  void adopt(const std::string& path, Outside side);

 private:
  struct Prepared {
    std::string sha;
    std::string name;               // the side file's
    std::string target;             // the file's own name in the folder
    std::shared_ptr<UniqueFd> dir;  // shared by the page's side files of one folder
    std::string folder;             // that folder's full path, for messages
    std::string full;               // the target's full path, for messages
    FileStat stat;
  };
  struct Assembly;
  // Waits for the batch that assembles path's side file, if any, and takes
  // what it made into prepared_.
  void settle(const std::string& path);
  const Prepared* find_prepared(const std::string& path, const std::string& sha);
  std::unique_ptr<Assembly> assembly_;
  std::map<std::string, Prepared> prepared_;
  std::map<std::string, Prepared> placed_;  // new files already at their target
  std::map<std::string, UniqueFd> folders_;  // by full path
  std::vector<std::string> changed_;
  std::set<std::string> changed_seen_;
};

// As above, inside a page: a prepared side file is used where one fits, the
// folder it went into is flushed with the page, and the clean-up of redundant
// copies is left to the page (engine_remove_redundant_copies over changed()).
Result<ApplyResult> engine_apply_remote_record(FolderEngine& engine, const Keyring& ring,
                                               const AppManifest& manifest, std::string_view from_device,
                                               const FileRec& received, ApplyPage& page);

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

// Test-only: hears the name of each step of a placement once it is
// done ("decided", "assembled", "swapped", "old-aside", "new-in-place", "previous-kept",
// "stored", "del-aside", "del-done"; for a page also "page-assembled" per
// side file, "page-synced", "page-folders-synced"), so a test can stop the
// process there.
struct ApplySteps;
using ScopedApplyStepHook = ScopedStepHook<ApplySteps>;

}  // namespace zu::sync
