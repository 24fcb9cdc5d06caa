// The apps the engine knows by a built-in manifest, the file-name patterns of
// those manifests, and the rules for which folder-relative paths may exist in
// a synchronised folder. Everything here is pure and safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu/sync/api_records.hpp"

namespace zu::sync {

// The built-in table, in its fixed order: "pass", then the hidden "test".
// `dir` is the app's display name, which is also its folder under the sync
// root; `transient` holds the patterns that never count toward a mass deletion.
std::span<const AppManifest> known_apps();

// By id, display name (with or without the brand word) or alias; surrounding
// white space and letter case are ignored.
std::optional<AppManifest> find_app_manifest(std::string_view name);

// The built-in manifest whose id is exactly this folder id, or none: for the
// folder ids stored in rows and carried by records. Points into the table.
const AppManifest* app_manifest_by_id(std::string_view id);

// Case-insensitive match where "*" stands for any run of characters ("/" too).
bool glob_match_ci(std::string_view pattern, std::string_view name);

// Whether a deletion of this folder-relative path counts toward the
// held-deletion thresholds: precious names always, others unless uncounted.
bool manifest_counts_file(const AppManifest& manifest, std::string_view path);

// Names never synchronised: dot files (the engine's side files among them),
// "~" names and editors' and browsers' temporary names.
bool is_transient_file_name(std::string_view name);

// A folder-relative path that may be stored, sent and applied: 1 to 4096
// bytes, at most 32 components of 1 to 255 bytes, none "." or "..", none
// transient, no control characters or backslash. Paths received from peers
// pass through here before any use.
bool is_valid_rel_path(std::string_view path);

}  // namespace zu::sync
