// A folder as a scan would compare it with its rows, in 32 bytes: the path
// and identity on disk (size, modification time, inode) of every regular file
// the scan records, and the side files it would recover. It comes from the
// scan's own walk, which stats entries and opens no file for reading, so the
// periodic rescan can confirm an idle folder without reading it. Pure; safe
// from any thread.
#pragma once

#include <string>

#include "zu/blake3.hpp"

namespace zu::sync {

using FolderFingerprint = crypto::Blake3Digest;

// The fingerprint of the folder (a full path) as it is now; a missing or
// unreadable folder has the fingerprint of an empty one.
FolderFingerprint folder_fingerprint(const std::string& folder);

}  // namespace zu::sync
