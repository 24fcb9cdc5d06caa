// A received version's side file assembled while its chunks are still being
// fetched: the fetch hands each verified chunk's plaintext over as it comes,
// so that writing and hashing the file run beside the transfer instead of
// after it, and no chunk is read back and opened a second time. Chunks the
// store held when it began are read from the store.
//
// It gives up, removing its side file, when a chunk it waits for will not
// come, when more than its bound of plaintext would wait out of order, on
// stop, and on any failure; the version's own apply then assembles it from
// the store as it always does. A finished side file is flushed and handed to
// the apply through ApplyPage::adopt, which checks the decision again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zu/secret_pool.hpp"
#include "zu/sync/engine/apply.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {

class EarlySideFile {
 public:
  // Memory of the plaintext buffers waiting out of order, at most (a chunk
  // the assembly waits for is always taken).
  static constexpr std::size_t kDefaultBound = 16u << 20;

  // Starts assembling rec on a thread of its own, when it is a live version
  // this device would place now (decided against its row) and its parent
  // folder opens beneath the app folder; none otherwise. `coming` are the
  // chunk ids the fetch will hand over (give) or give up on (lost); every
  // other chunk of rec must be in the store. `givers` is how many threads
  // may give at once; `stopping` (if any) is asked while a give waits for
  // room.
  static std::unique_ptr<EarlySideFile> start(FolderEngine& engine, const Keyring& ring,
                                              const AppManifest& manifest, const FileRec& rec,
                                              const std::set<std::string>& coming, std::size_t givers = 1,
                                              std::function<bool()> stopping = {},
                                              std::size_t bound = kDefaultBound);
  // Stops the assembly, waits for its thread and removes a side file no
  // apply took.
  ~EarlySideFile();
  EarlySideFile(const EarlySideFile&) = delete;
  EarlySideFile& operator=(const EarlySideFile&) = delete;

  // A fetched chunk's verified plaintext; ids it does not wait for are
  // dropped. Waits while the bound is full, unless the assembly waits for a
  // chunk that no other giver is free to bring: then waiting could never
  // end, and it gives up instead.
  void give(std::string_view id, SecretBuffer plain);
  // That chunk will not come.
  void lost(std::string_view id);
  // The fetch is over: whatever was not given will not come.
  void end_of_fetch();

  // Waits for the assembly. The side file, flushed, for the apply of this
  // very version (folder, path and content); none when it gave up or went
  // already.
  std::optional<ApplyPage::Outside> take(const FileRec& rec);

  const FileRec& record() const noexcept { return rec_; }

 private:
  class Source;
  EarlySideFile(FolderEngine& engine, const Keyring& ring, FileRec rec, const std::set<std::string>& coming,
                std::size_t givers, std::function<bool()> stopping, std::size_t bound);
  void run(BeneathPath at);
  // What the assembly reads for one chunk that the fetch brings.
  Result<SecretBuffer> await_chunk(std::string_view id);
  // Under mu_: gives up, dropping what waits.
  void fail_locked();

  FolderEngine& engine_;
  const Keyring ring_;
  const FileRec rec_;
  const std::function<bool()> stopping_;
  const std::size_t givers_;
  const std::size_t bound_;
  const std::set<std::string, std::less<>> coming_;  // the ids the fetch brings

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, SecretBuffer, std::less<>> given_;  // waiting to be read
  std::map<std::string, int, std::less<>> uses_;           // reads of each coming id still to come
  std::set<std::string, std::less<>> lost_;                // coming ids that will not come
  std::size_t held_ = 0;                                   // bytes in given_
  std::multiset<std::string, std::less<>> offered_;        // ids of the gives waiting for room
  std::optional<std::string> awaited_;                     // the id the assembly waits for
  bool failed_ = false;                                    // given up, or stopped
  bool fetch_over_ = false;
  bool finished_ = false;                                  // the thread's work is done
  std::optional<ApplyPage::Outside> made_;
  std::thread thread_;  // last: started once the rest stands
};

}  // namespace zu::sync
