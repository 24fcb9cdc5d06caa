// Paths of an app folder resolved without following any symbolic link. A
// path's parent folder is opened below the app folder one component after the
// other (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel
// has it, else openat with O_NOFOLLOW per component), and everything the
// engine then does to the file happens relative to that descriptor. A folder
// swapped for a link, before or between two steps, can therefore never lead a
// read, a record or a write outside the synchronised folder. The app folder
// itself is trusted as configured. Safe from any thread; the openat2 seam is
// process-wide and replaced only by tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/fd.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/engine/chunker.hpp"
#include "zu/sync/engine/engine.hpp"

namespace zu::sync {

// A folder on the way below the app folder is a symbolic link.
inline constexpr std::string_view kLinkInPath = "la ruta pasa por un enlace simbólico";

// Whether the error is kLinkInPath.
bool is_link_in_path(const Error& error);

// The folder rel_dir (components joined by "/"; empty for base itself) below
// the folder at base, which is opened as it is, following links, and created
// with its parents when create is set. Missing folders below it are created
// (0777 before the umask) when create is set, else give none. A link, or an
// attempt to leave base, is kLinkInPath; anything else the system refuses is
// its error, naming the path.
Result<std::optional<UniqueFd>> open_dir_beneath(const std::string& base, std::string_view rel_dir, bool create);

// A folder-relative path with its parent folder open.
struct BeneathPath {
  UniqueFd dir;         // the parent folder
  std::string name;     // the last component
  std::string folder;   // the parent folder's full path, for messages
  std::string full;     // the whole path, for messages
};

// rel_path's parent folder below the manifest's app folder, opened as
// open_dir_beneath does; none when a folder on the way is missing and create
// is not set. A component that is empty, "." or ".." is kBadPath; whether the
// path may be synchronised (is_valid_rel_path) is the caller's check.
Result<std::optional<BeneathPath>> engine_open_parent(const FolderEngine& engine, const AppManifest& manifest,
                                                      std::string_view rel_path, bool create);

// engine_open_parent with create set: missing folders on the way are made.
Result<BeneathPath> engine_make_parent(const FolderEngine& engine, const AppManifest& manifest,
                                       std::string_view rel_path);

// kLinkInPath when a folder between the app folder and rel_path's file is a
// link; missing folders are no error.
Status engine_check_path_links(const FolderEngine& engine, const AppManifest& manifest, std::string_view rel_path);

// What stands at one name of an open folder, the name itself not followed.
enum class NodeKind { Absent, Regular, Folder, Link, Other };
Result<NodeKind> node_kind_at(int dir, const std::string& name, const std::string& label);

// What stands at rel_path below the app folder: Absent also when a folder on
// the way is missing; kLinkInPath when a link stands on the way.
Result<NodeKind> engine_node_kind(const FolderEngine& engine, const AppManifest& manifest, std::string_view rel_path);

// lstat of a name of an open folder ("leer metadatos de <label>" on failure).
Result<LinkStat> lstat_at(int dir, const std::string& name, const std::string& label);

// Lower-case hex SHA-256 of the regular file at name; a link there is an error.
Result<std::string> sha256_file_at(int dir, const std::string& name, const std::string& label);

// chunk_regular_file for a name of an open folder: none when it is not a
// regular file (a link included) or changed while read.
Result<std::optional<ChunkedFile>> chunk_file_at(int dir, const std::string& name, const std::string& label,
                                                 std::span<const std::uint8_t, 32> id_key, const StoreChunkFn& store,
                                                 const ChunkOptions& options = {});

// Test-only: while alive, openat2 is treated as missing from the kernel, so
// the per-component walk is used.
class ScopedNoOpenat2 {
 public:
  ScopedNoOpenat2();
  ~ScopedNoOpenat2();
  ScopedNoOpenat2(const ScopedNoOpenat2&) = delete;
  ScopedNoOpenat2& operator=(const ScopedNoOpenat2&) = delete;
};

}  // namespace zu::sync
