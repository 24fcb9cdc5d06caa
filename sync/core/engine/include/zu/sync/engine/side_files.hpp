// Side files: the only way the engine writes into an app folder. Every file it
// brings onto the disk is first assembled beside its target under a name of a
// fixed prefix and 16 lower-case hex digits, checked against its SHA-256, and
// only then moved into place. Safe from any thread; a ChunkSource is used by
// one assembly at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/fd.hpp"
#include "zu/secret.hpp"
#include "zu/secret_pool.hpp"
#include "zu/sync/file_records.hpp"

namespace zu::sync {

enum class SideKind {
  Tmp,  // ".zusync-tmp-": content being assembled; after a swap, the replaced file
  Del,  // ".zusync-del-": a file a received deletion is removing
  Old,  // ".zusync-old-": the previous file during a three-rename replacement
};

std::string_view side_file_prefix(SideKind kind);

// prefix + 16 hex digits of a number new to this process: a random start
// drawn once per process (and again in a forked child), counted up by one
// per name, so no two names of a process are alike and no call asks the
// kernel for randomness.
std::string new_side_file_name(SideKind kind);

// The kind of a side-file name (exactly a prefix and 16 lower-case hex
// digits), or none for any other name.
std::optional<SideKind> side_file_kind(std::string_view name);

// Where assembly reads chunk plaintext from: the chunk store opened with the
// group keys in the engine; a map in tests.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The plaintext of the chunk with this id (already checked to be 64
  // lower-case hex digits), or the error of reading or opening it. In the
  // buffer it was opened into: handed on, not copied (and, from a pool, back
  // there once the assembly drops it).
  virtual Result<SecretBuffer> open_chunk(std::string_view id) = 0;
};

// Creates folder and its missing parents with mode 0700 (error "crear "
// followed by the folder). Existing levels are used as they are, links among
// them followed: an app folder may be a link its user made.
Status create_private_folders(const std::string& folder);

// The app folder as the engine keeps it: created 0700 when missing, and a
// real folder of this user that group or others may enter set to 0700. A
// link is left alone.
Status make_app_folder_private(const std::string& folder);

// The mode of a ".zusync-tmp-" side file while its content is written (the
// sticky bit, which means nothing on a file, and write for the owner alone):
// no file of the user's looks so, so a side file found with it was being
// assembled when the engine stopped, and holds nothing but part of a
// received version.
inline constexpr unsigned kSideFileBeingWritten = 01200;

// Assembles rec's content in a new ".zusync-tmp-" side file of mode 0600 in
// folder (created 0700 with its parents when missing), chunk by chunk,
// hashing as it writes, and gives the side file's path once the content is
// flushed and its SHA-256 equals rec.sha. On any failure the side file is
// removed and the error returned; a digest that differs is "el contenido
// montado no casa con su SHA-256", a chunk id that is not 64 lower-case hex
// digits "id de trozo no válido".
Result<std::string> write_verified_temp(const std::string& folder, const FileRec& rec, ChunkSource& source);

// The same in an open folder (folder names it in messages); gives the side
// file's name.
Result<std::string> write_verified_temp_at(int dir, const std::string& folder, const FileRec& rec,
                                           ChunkSource& source);

// The same with the flush left to the caller, for a batch flushed together:
// the content is verified and its write-out started, and the side file's
// open descriptor comes with its name. Until the caller has flushed it
// (fdatasync), the side file must not be moved into place.
struct UnflushedSideFile {
  std::string name;
  UniqueFd fd;
};
Result<UnflushedSideFile> write_verified_temp_unflushed_at(int dir, const std::string& folder, const FileRec& rec,
                                                           ChunkSource& source);

}  // namespace zu::sync
