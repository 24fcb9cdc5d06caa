#include "zu/sync/watch/folder_fingerprint.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zu/sync/engine/scan.hpp"

namespace zu::sync {
namespace {

void put_u64(crypto::Blake3& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(std::span<const std::uint8_t>(b, 8));
}

// Each text is preceded by its length, so no two lists hash alike.
void put_text(crypto::Blake3& h, std::string_view s) {
  put_u64(h, s.size());
  h.update(s);
}

}  // namespace

FolderFingerprint folder_fingerprint(const std::string& folder) {
  WalkedFiles files;
  std::vector<std::string> side_files;
  walk_folder(folder, "", files, side_files);
  crypto::Blake3 h;
  put_u64(h, files.size());
  for (const auto& [path, st] : files) {
    put_text(h, path);
    put_u64(h, static_cast<std::uint64_t>(st.size));
    put_u64(h, static_cast<std::uint64_t>(st.mtime));
    put_u64(h, static_cast<std::uint64_t>(st.ino));
  }
  std::sort(side_files.begin(), side_files.end());  // in the directories' order as walked
  put_u64(h, side_files.size());
  for (const auto& side : side_files) put_text(h, side);
  return h.finish();
}

}  // namespace zu::sync
