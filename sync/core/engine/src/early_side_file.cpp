#include "zu/sync/engine/early_side_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/beneath.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/engine/side_files.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/side_by_side.hpp"

namespace zu::sync {

class EarlySideFile::Source : public ChunkSource {
 public:
  explicit Source(EarlySideFile& owner) : owner_(owner), store_(owner.engine_.store(), owner.ring_) {}
  Result<SecretBuffer> open_chunk(std::string_view id) override {
    if (owner_.coming_.contains(id)) return owner_.await_chunk(id);
    return store_.open_chunk(id);
  }

 private:
  EarlySideFile& owner_;
  StoreChunkSource store_;
};

EarlySideFile::EarlySideFile(FolderEngine& engine, const Keyring& ring, FileRec rec,
                             const std::set<std::string>& coming, std::size_t givers,
                             std::function<bool()> stopping, std::size_t bound)
    : engine_(engine),
      ring_(ring),
      rec_(std::move(rec)),
      stopping_(std::move(stopping)),
      givers_(std::max<std::size_t>(givers, 1)),
      bound_(bound),
      coming_(coming.begin(), coming.end()) {
  for (const ChunkRef& c : rec_.chunks)
    if (coming_.contains(c.id)) ++uses_[c.id];
}

std::unique_ptr<EarlySideFile> EarlySideFile::start(FolderEngine& engine, const Keyring& ring,
                                                    const AppManifest& manifest, const FileRec& rec,
                                                    const std::set<std::string>& coming, std::size_t givers,
                                                    std::function<bool()> stopping, std::size_t bound) {
  if (rec.deleted || rec.chunks.empty() || rec.folder != manifest.id || !is_valid_rel_path(rec.path))
    return nullptr;
  {
    // Only what the apply would place, as it stands now; the apply decides
    // again, and an unused side file goes.
    auto guard = engine.lock_db();
    auto row = db_get_file(guard.db, manifest.id, rec.path);
    if (!row) return nullptr;
    const ApplyDecision d = decide_remote_record(rec, *row);
    const auto* conflict = std::get_if<ApplyDecision::Conflict>(&d.v);
    if (!std::holds_alternative<ApplyDecision::Apply>(d.v) && !(conflict && conflict->received_won)) return nullptr;
  }
  // A link on the way is refused here as the apply would refuse it.
  auto at = engine_make_parent(engine, manifest, rec.path);
  if (!at) return nullptr;
  std::unique_ptr<EarlySideFile> early(
      new EarlySideFile(engine, ring, rec, coming, givers, std::move(stopping), bound));
  engine.begin_early_assembly(manifest.id);
  try {
    early->thread_ = std::thread([raw = early.get(), at = std::move(*at)]() mutable { raw->run(std::move(at)); });
  } catch (const std::system_error&) {
    return nullptr;  // no thread to spare: the apply assembles it as ever
  }
  return early;
}

EarlySideFile::~EarlySideFile() {
  {
    std::lock_guard lock(mu_);
    fail_locked();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (made_) ::unlinkat(made_->dir.get(), made_->name.c_str(), 0);
  engine_.end_early_assembly(rec_.folder);
}

void EarlySideFile::fail_locked() {
  failed_ = true;
  given_.clear();
  held_ = 0;
}

void EarlySideFile::give(std::string_view id, SecretBuffer plain) {
  std::unique_lock lock(mu_);
  auto uses = uses_.find(id);
  if (uses == uses_.end() || uses->second <= 0 || given_.contains(id)) return;
  const auto offered = offered_.emplace(id);
  for (;;) {
    if (failed_ || finished_) break;
    // The chunk the assembly waits for is always taken; any other one while
    // it fits, or while nothing waits (a chunk above the bound alone). What
    // counts is the memory its buffer holds: a pooled buffer may be one that
    // held a larger chunk before.
    if ((awaited_ && *awaited_ == id) || held_ + plain.capacity() <= bound_ || held_ == 0) break;
    // Full, the assembly waits for a chunk not here, and every giver is
    // waiting too: nobody is left to bring it. One given already, or held
    // by a giver that has not yet woken to see it is the one awaited, is on
    // its way.
    const bool on_its_way = awaited_ && (given_.contains(*awaited_) || offered_.contains(*awaited_));
    if ((awaited_ && !on_its_way && offered_.size() >= givers_) || (stopping_ && stopping_())) {
      fail_locked();
      break;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  offered_.erase(offered);
  if (failed_ || finished_) {
    lock.unlock();
    cv_.notify_all();
    return;
  }
  held_ += plain.capacity();
  given_.emplace(std::string(id), std::move(plain));
  cv_.notify_all();
}

void EarlySideFile::lost(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    lost_.emplace(id);
  }
  cv_.notify_all();
}

void EarlySideFile::end_of_fetch() {
  {
    std::lock_guard lock(mu_);
    fetch_over_ = true;
  }
  cv_.notify_all();
}

Result<SecretBuffer> EarlySideFile::await_chunk(std::string_view id) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (failed_) break;
    if (auto it = given_.find(id); it != given_.end()) {
      // A chunk the file holds more than once stays for its next read (a
      // copy goes); at its last the verified buffer itself goes.
      SecretBuffer out;
      if (--uses_[it->first] <= 0) {
        held_ -= it->second.capacity();
        out = std::move(it->second);
        given_.erase(it);
      } else {
        out = it->second;
      }
      awaited_.reset();
      lock.unlock();
      cv_.notify_all();
      return out;
    }
    if (fetch_over_ || lost_.contains(id)) {
      fail_locked();
      break;
    }
    awaited_ = std::string(id);
    cv_.notify_all();  // a give waiting for room looks again
    cv_.wait(lock);
  }
  awaited_.reset();
  lock.unlock();
  cv_.notify_all();
  return fail("el trozo no llegó");
}

void EarlySideFile::run(BeneathPath at) {
  std::optional<ApplyPage::Outside> made;
  Source source(*this);
  if (auto side = write_verified_temp_unflushed_at(at.dir.get(), at.folder, rec_, source)) {
    struct stat st{};
    if (fdatasync_errno(side->fd.get()) == 0 && ::fstat(side->fd.get(), &st) == 0) {
      made = ApplyPage::Outside{rec_.sha,    std::move(side->name), std::move(at.name), std::move(at.dir),
                                std::move(at.folder), std::move(at.full), to_file_stat(st)};
    } else {
      ::unlinkat(at.dir.get(), side->name.c_str(), 0);
    }
  }
  {
    std::lock_guard lock(mu_);
    made_ = std::move(made);
    finished_ = true;
    failed_ = failed_ || !made_;
    given_.clear();  // nothing reads them any more
    held_ = 0;
  }
  cv_.notify_all();
}

std::optional<ApplyPage::Outside> EarlySideFile::take(const FileRec& rec) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_; });
  if (!made_ || rec.folder != rec_.folder || rec.path != rec_.path || rec.sha != rec_.sha) return std::nullopt;
  std::optional<ApplyPage::Outside> out = std::move(made_);
  made_.reset();
  return out;
}

}  // namespace zu::sync
