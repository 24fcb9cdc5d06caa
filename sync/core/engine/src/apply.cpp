#include "zu/sync/engine/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "zu/blocking_pool.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/conflict.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/engine/side_files.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/side_by_side.hpp"

namespace zu::sync {
namespace {

void step(std::string_view name) { ScopedApplyStepHook::step(name); }

int bytes_compare(std::string_view a, std::string_view b) {
  // std::string_view compares as unsigned char through char_traits<char>.
  return a.compare(b);
}

std::optional<FileRec> live_of(const std::optional<FileRow>& row) {
  if (row && !row->rec.deleted) return row->rec;
  return std::nullopt;
}

// Puts a file holding content that must not be lost where the scan brings it back.
void set_aside(int dir, const std::string& name) {
  const std::string old = new_side_file_name(SideKind::Old);
  ::renameat(dir, name.c_str(), dir, old.c_str());
}

Status put_row(Db& db, FileRec rec, const std::optional<LocalStat>& local) { return db_put_file(db, rec, local); }

FileRec local_version(FolderEngine& engine, const AppManifest& manifest, std::string path, const ChunkedFile& c,
                      VersionVector vv) {
  return engine_local_version(engine, manifest, std::move(path), c.size, c.sha, c.chunks, std::move(vv));
}

// A link (or a device, socket or pipe) at the target is the user's: it is never
// swapped away, since no scan could bring it back.
Status refuse_special(NodeKind kind) {
  if (kind == NodeKind::Link || kind == NodeKind::Other) return fail(std::string(kNotAFileAtTarget));
  return {};
}

// The file that a swap moved to side (content this device may never have
// recorded) is kept: dropped when known, else saved as a conflict copy.
Status keep_previous_file(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                          const std::optional<FileRec>& live, const FileRec& rec, const BeneathPath& at,
                          const std::string& side, std::vector<std::string>& paths) {
  const int dir = at.dir.get();
  const std::string side_label = at.folder + "/" + side;
  if (live) {
    auto sha = sha256_file_at(dir, side, side_label);
    if (sha && *sha == live->sha) {
      ::unlinkat(dir, side.c_str(), 0);
      return {};
    }
  }
  auto chunked = engine_chunk_file_at(engine, ring, dir, side, side_label);
  if (!chunked) {
    set_aside(dir, side);
    return fail(std::move(chunked).error());
  }
  if (!*chunked) {
    set_aside(dir, side);
    return {};
  }
  const ChunkedFile& c = **chunked;
  if (c.sha == rec.sha) {
    ::unlinkat(dir, side.c_str(), 0);
    return {};
  }
  const std::string label = engine_device_label(engine);
  auto name = engine_conflict_free_name(engine, manifest, rec.path, label, engine_now(engine), c.sha);
  if (!name) {
    set_aside(dir, side);
    return fail(std::move(name).error());
  }
  if (!*name) {
    ::unlinkat(dir, side.c_str(), 0);
    return {};
  }
  // A copy's name keeps the file's folder: the side file moves within at's folder.
  auto placed = engine_free_name(engine, at, side, **name, label);
  if (!placed) {
    set_aside(dir, side);
    return fail(std::move(placed).error());
  }
  step("previous-kept");
  auto guard = engine.lock_db();
  const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, placed->rel_path));
  VersionVector vv = ZU_TRY(vv_bump_local(engine, guard.db, row ? &row->rec.vv : nullptr));
  ZU_TRY(put_row(guard.db, local_version(engine, manifest, placed->rel_path, c, std::move(vv)), placed->local));
  paths.push_back(placed->rel_path);
  return {};
}

// What stands at one name of an open folder, looked at once: its kind and,
// for a file, its identity on disk.
struct Look {
  NodeKind kind = NodeKind::Absent;
  FileStat stat;
};

Result<Look> look_at(int dir, const std::string& name, const std::string& label) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Look{};
    return fail(os_error(errno, "leer " + label));
  }
  Look out;
  out.kind = S_ISREG(st.st_mode)   ? NodeKind::Regular
             : S_ISDIR(st.st_mode) ? NodeKind::Folder
             : S_ISLNK(st.st_mode) ? NodeKind::Link
                                   : NodeKind::Other;
  out.stat = to_file_stat(st);
  return out;
}

// A received record's parent folder, opened once at the start of its apply
// (nothing created), and what stood at its target then: the steps after the
// decision work from these rather than open and look again.
struct Opened {
  Result<std::optional<BeneathPath>> parent;
  Result<Look> target;  // looked at only when the parent is open
  bool page_folder = false;  // parent is the folder the page assembled the record's side file in
};

// A chunk source whose first chunk was read ahead: given once from memory,
// every other read goes to the store.
class FirstChunkAhead : public ChunkSource {
 public:
  explicit FirstChunkAhead(ChunkSource& inner) : inner_(inner) {}
  bool read_ahead(std::string_view id) {
    auto got = inner_.open_chunk(id);
    if (!got) return false;
    id_ = id;
    plain_ = std::move(*got);
    return true;
  }
  Result<SecretBuffer> open_chunk(std::string_view id) override {
    if (plain_ && id == id_) {
      SecretBuffer out = std::move(*plain_);
      plain_.reset();
      return out;
    }
    return inner_.open_chunk(id);
  }

 private:
  ChunkSource& inner_;
  std::string id_;
  std::optional<SecretBuffer> plain_;
};

// The side file prepared for rec by its page, when it is still a file in
// at's folder (the folder was not swapped since), with its identity.
std::optional<ApplyPage::Side> prepared_side_file(ApplyPage* page, const BeneathPath& at, const FileRec& rec,
                                                  bool page_folder) {
  if (!page) return std::nullopt;
  auto side = page->take(rec.path, rec.sha);
  if (!side) return std::nullopt;
  // In the very folder it was made in, it is there as it was flushed: no one
  // else writes the page's side files.
  if (page_folder) return side;
  auto look = look_at(at.dir.get(), side->name, at.full);
  if (look && look->kind == NodeKind::Regular) return ApplyPage::Side{std::move(side->name), look->stat};
  return std::nullopt;
}

Result<std::vector<std::string>> apply_live(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                            const std::optional<FileRow>& local, const FileRec& rec,
                                            ApplyPage* page, Opened* opened) {
  std::vector<std::string> paths{rec.path};
  const std::optional<FileRec> live = live_of(local);
  BeneathPath at;
  // The target's kind when the record's start already looked at it.
  std::optional<NodeKind> seen;
  bool page_folder = false;
  if (opened && opened->parent && *opened->parent) {
    at = std::move(**opened->parent);
    page_folder = opened->page_folder;
    seen = ZU_TRY(std::move(opened->target)).kind;
  } else {
    at = ZU_TRY(engine_make_parent(engine, manifest, rec.path));
  }
  const int dir = at.dir.get();
  const std::string& target = at.name;
  if (!seen) seen = ZU_TRY(node_kind_at(dir, target, at.full));
  ZU_TRY(refuse_special(*seen));
  std::string tmp;
  // The prepared side file's identity: the placed file's, since a rename keeps it.
  std::optional<FileStat> ready_stat;
  if (auto ready = prepared_side_file(page, at, rec, page_folder)) {
    tmp = std::move(ready->name);
    ready_stat = ready->stat;
  } else {
    tmp = ZU_TRY(engine_write_verified_temp_at(engine, ring, at, rec));
  }
  step("assembled");
  auto drop_tmp = [&](Error e) -> Result<std::vector<std::string>> {
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(std::move(e));
  };

  bool moved = false;
  bool swapped = false;
  for (int attempt = 0; attempt < 5 && !moved && !swapped; ++attempt) {
    // The first look is the one above; the rename below refuses to replace
    // anything that came since, and a retry looks again.
    auto node = attempt == 0 ? Result<NodeKind>(*seen) : node_kind_at(dir, target, at.full);
    if (!node) return drop_tmp(std::move(node).error());
    if (*node != NodeKind::Absent) {
      swapped = true;
      break;
    }
    auto r = rename_if_absent_at(dir, tmp, target);
    if (!r) return drop_tmp(std::move(r).error());
    moved = *r;
  }
  if (!moved && !swapped) return drop_tmp(Error("el fichero no deja de aparecer y desaparecer"));

  std::optional<LocalStat> placed;
  if (swapped) {
    if (auto node = node_kind_at(dir, target, at.full)) {
      if (*node == NodeKind::Folder) return drop_tmp(Error("hay una carpeta con ese nombre"));
      if (auto refused = refuse_special(*node); !refused) return drop_tmp(std::move(refused).error());
    }
    auto ex = rename_noreplace_at(dir, tmp, dir, target, kRenameExchange);
    if (!ex) return drop_tmp(std::move(ex).error());
    if (*ex == RenameResult::Done) {
      // What came out must be a file: a folder, link or special file put
      // there after the look is exchanged back and left alone.
      auto out = node_kind_at(dir, tmp, at.full);
      if (out && *out != NodeKind::Regular) {
        auto back = rename_noreplace_at(dir, tmp, dir, target, kRenameExchange);
        if (back && *back == RenameResult::Done)
          return drop_tmp(*out == NodeKind::Folder ? Error("hay una carpeta con ese nombre")
                                                   : Error(std::string(kNotAFileAtTarget)));
      }
    }
    if (*ex != RenameResult::Done) {
      // No atomic exchange here. A second name for the previous file first,
      // then the new content over the target in one rename, so the target
      // only ever holds the old or the new content; only where hard links
      // are refused the previous file steps aside by a rename.
      const std::string old = new_side_file_name(SideKind::Old);
      if (::linkat(dir, target.c_str(), dir, old.c_str(), 0) == 0) {
        step("old-aside");
        if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
          Error e = os_error(errno, "renombrar " + tmp);
          ::unlinkat(dir, old.c_str(), 0);
          return drop_tmp(std::move(e));
        }
      } else {
        if (::renameat(dir, target.c_str(), dir, old.c_str()) != 0)
          return drop_tmp(os_error(errno, "renombrar " + at.full));
        step("old-aside");
        if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
          Error e = os_error(errno, "renombrar " + tmp);
          ::renameat(dir, old.c_str(), dir, target.c_str());
          return drop_tmp(std::move(e));
        }
      }
      step("new-in-place");
      if (::renameat(dir, old.c_str(), dir, tmp.c_str()) != 0) return fail(os_error(errno, "renombrar " + old));
    }
    step("swapped");
    auto st2 = local_stat_at(dir, target, at.full);
    if (!st2) {
      set_aside(dir, tmp);
      return fail(std::move(st2).error());
    }
    placed = *st2;
    ZU_TRY(keep_previous_file(engine, ring, manifest, live, rec, at, tmp, paths));
  } else {
    step("new-in-place");
    // Looked at before the rename: a change made to the placed file after it
    // shows as a change to the next scan, never as this version.
    placed = ready_stat ? to_local_stat(*ready_stat) : ZU_TRY(local_stat_at(dir, target, at.full));
  }

  if (page) page->placed_in(std::move(at));
  auto guard = engine.lock_db();
  if (live && live->sha != rec.sha) ZU_TRY(db_insert_trash(guard.db, *live, "replaced", rec.by, engine_now(engine)));
  ZU_TRY(put_row(guard.db, rec, placed));
  step("stored");
  return paths;
}

Result<std::vector<std::string>> apply_deletion(FolderEngine& engine, const Keyring& ring,
                                                const AppManifest& manifest, const std::optional<FileRow>& local,
                                                const FileRec& rec, Opened* opened) {
  std::vector<std::string> paths{rec.path};
  const std::optional<FileRec> live = live_of(local);

  auto record_only = [&]() -> Result<std::vector<std::string>> {
    auto guard = engine.lock_db();
    if (live) ZU_TRY(db_insert_trash(guard.db, *live, "deleted_by", rec.by, engine_now(engine)));
    ZU_TRY(put_row(guard.db, rec, std::nullopt));
    step("stored");
    return paths;
  };

  // A link on the way means the file is not in this folder: nothing to remove here.
  auto parent = opened ? std::move(opened->parent) : engine_open_parent(engine, manifest, rec.path, false);
  if (!parent && is_link_in_path(parent.error())) return record_only();
  if (!parent) return fail(std::move(parent).error());
  if (!*parent) return record_only();
  const BeneathPath& at = **parent;
  const int dir = at.dir.get();
  const NodeKind kind = opened ? ZU_TRY(std::move(opened->target)).kind : ZU_TRY(node_kind_at(dir, at.name, at.full));
  if (kind != NodeKind::Regular) return record_only();

  const std::string del = new_side_file_name(SideKind::Del);
  const std::string del_label = at.folder + "/" + del;
  if (::renameat(dir, at.name.c_str(), dir, del.c_str()) != 0) return fail(os_error(errno, "renombrar " + at.full));
  step("del-aside");
  if (live) {
    auto sha = sha256_file_at(dir, del, del_label);
    if (sha && *sha == live->sha) {
      if (::unlinkat(dir, del.c_str(), 0) != 0) return fail(os_error(errno, "borrar " + del_label));
      step("del-done");
      return record_only();
    }
  }
  // Content this device never recorded survives the deletion.
  auto chunked = engine_chunk_file_at(engine, ring, dir, del, del_label);
  if (!chunked || !*chunked) {
    (void)rename_if_absent_at(dir, del, at.name);
    if (!chunked) return fail(std::move(chunked).error());
    return fail("el fichero cambiaba mientras se borraba");
  }
  const ChunkedFile& c = **chunked;
  const PlacedFile placed = ZU_TRY(engine_free_name(engine, at, del, rec.path, engine_device_label(engine)));
  step("del-done");
  auto guard = engine.lock_db();
  VersionVector v = rec.vv;
  if (live) {
    ZU_TRY(db_insert_trash(guard.db, *live, "older", engine.device_id(), engine_now(engine)));
    v = vv_merge(live->vv, rec.vv);
  }
  if (placed.rel_path == rec.path) {
    VersionVector vv = ZU_TRY(vv_bump_local(engine, guard.db, &v));
    ZU_TRY(put_row(guard.db, local_version(engine, manifest, rec.path, c, std::move(vv)), placed.local));
  } else {
    ZU_TRY(put_row(guard.db, rec, std::nullopt));
    const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, placed.rel_path));
    VersionVector vv = ZU_TRY(vv_bump_local(engine, guard.db, row ? &row->rec.vv : nullptr));
    ZU_TRY(put_row(guard.db, local_version(engine, manifest, placed.rel_path, c, std::move(vv)), placed.local));
    paths.push_back(placed.rel_path);
  }
  step("stored");
  return paths;
}

Status store_only(FolderEngine& engine, const AppManifest& manifest, const FileRec& r) {
  {
    auto guard = engine.lock_db();
    std::optional<LocalStat> local;
    if (!r.deleted) {
      const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, r.path));
      if (row) local = row->local;
    }
    ZU_TRY(put_row(guard.db, r, local));
  }
  engine_emit(engine, Event{Event::Index{}});
  return {};
}

}  // namespace

bool is_refusal(const Error& error) { return error.message() == kNotAFileAtTarget; }


bool version_wins(const FileRec& a, const FileRec& b) {
  if (const int c = bytes_compare(a.sha, b.sha); c != 0) return c > 0;
  if (const int c = bytes_compare(a.by, b.by); c != 0) return c > 0;
  return a.at > b.at;
}

ApplyDecision decide_remote_record(const FileRec& received, const std::optional<FileRow>& local) {
  using D = ApplyDecision;
  if (!local) {
    if (received.deleted) return D{D::StoreOnly{received}};
    return D{D::Apply{received}};
  }
  const FileRec& mine = local->rec;
  const int cmp = vv_compare(received.vv, mine.vv);
  if (cmp == kVvEqual || cmp == kVvSecondNewer) return D{D::Ignore{}};
  if (cmp == kVvFirstNewer) {
    if (mine.deleted && received.deleted) return D{D::StoreOnly{received}};
    return D{D::Apply{received}};
  }
  const VersionVector m = vv_merge(mine.vv, received.vv);
  const FileRec& w = version_wins(received, mine) ? received : mine;
  if (!mine.deleted && received.deleted) return D{D::StoreOnly{file_record_with_vv(mine, m)}};
  if (!mine.deleted && !received.deleted) {
    if (received.sha == mine.sha) return D{D::StoreOnly{file_record_with_vv(w, m)}};
    const bool received_won = bytes_compare(received.sha, mine.sha) > 0;
    return D{D::Conflict{file_record_with_vv(received_won ? received : mine, m), received_won,
                         received_won ? mine : received}};
  }
  if (mine.deleted && received.deleted) return D{D::StoreOnly{file_record_with_vv(w, m)}};
  return D{D::Apply{file_record_with_vv(received, m)}};
}

namespace {

Result<std::vector<std::string>> apply_change(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                              const std::optional<FileRow>& local, const FileRec& rec,
                                              ApplyPage* page, Opened* opened) {
  if (!is_valid_rel_path(rec.path)) return fail(std::string(kBadPath));
  if (rec.deleted) return apply_deletion(engine, ring, manifest, local, rec, opened);
  return apply_live(engine, ring, manifest, local, rec, page, opened);
}

Result<ApplyResult> apply_remote_record(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                        std::string_view from_device, const FileRec& received, ApplyPage* page) {
  if (!is_valid_rel_path(received.path)) return fail(std::string(kBadPath));
  // The parent folder is opened once for the record, and its target looked
  // at once. A live version, and any conflict copy it brings, can only be
  // placed below the app folder: while a link stands on the way the record
  // fails, and is retried once it is gone.
  // A new file the page put in place already: only its row is written, when
  // the path still has none; else it is applied as usual, over a file that
  // holds the received content.
  if (page && !received.deleted) {
    if (const auto stat = page->placed_ahead(received.path, received.sha)) {
      auto guard = engine.lock_db();
      const auto local = ZU_TRY(db_get_file(guard.db, manifest.id, received.path));
      if (!local) {
        step("decided");
        ZU_TRY(put_row(guard.db, received, to_local_stat(*stat)));
        page->take_placed(received.path);
        step("stored");
        if (guard.lock.owns_lock()) guard.lock.unlock();
        ApplyResult result{ApplyResult::Kind::Changed, {received.path}};
        page->add_changed(result.paths);
        engine_set_folder_error(engine, manifest.id, std::nullopt);
        return result;
      }
      page->disown_placed(received.path);
    }
  }
  // A record whose side file the page made is placed in the folder the page
  // opened for it (beneath the app folder, no link on the way).
  std::optional<BeneathPath> page_parent;
  if (page && !received.deleted) page_parent = page->prepared_parent(received.path, received.sha);
  const bool page_folder = page_parent.has_value();
  Opened opened{page_folder ? Result<std::optional<BeneathPath>>(std::move(page_parent))
                            : engine_open_parent(engine, manifest, received.path, false),
                Look{}, page_folder};
  if (!received.deleted && !opened.parent) return fail(opened.parent.error());
  if (opened.parent && *opened.parent) {
    const BeneathPath& at = **opened.parent;
    opened.target = look_at(at.dir.get(), at.name, at.full);
    // Behind a link or missing, the file is not this folder's to record.
    if (opened.target && opened.target->kind == NodeKind::Regular)
      ZU_TRY(engine_record_local_file_stable(engine, ring, manifest, received.path, opened.target->stat));
  }
  std::optional<FileRow> local;
  {
    auto guard = engine.lock_db();
    local = ZU_TRY(db_get_file(guard.db, manifest.id, received.path));
  }
  ApplyDecision decision = decide_remote_record(received, local);
  step("decided");
  if (std::holds_alternative<ApplyDecision::Ignore>(decision.v)) return ApplyResult{};

  const bool needs_chunks = std::holds_alternative<ApplyDecision::Conflict>(decision.v) ||
                            (std::holds_alternative<ApplyDecision::Apply>(decision.v) && !received.deleted);
  // A side file the page assembled for this very content read every chunk of it.
  if (needs_chunks && !(page && page->has_prepared(received.path, received.sha))) {
    for (const ChunkRef& c : received.chunks) {
      if (store_has_chunk(engine.store(), c.id)) continue;
      auto guard = engine.lock_db();
      ZU_TRY(db_queue_pending(guard.db, received, from_device, engine_now(engine)));
      return ApplyResult{ApplyResult::Kind::Parked, {}};
    }
  }

  // A refusal is told once, as the folder's error naming the file (it is a
  // link or a special file here, and stays unsynced), and never retried.
  auto refused = [&](const Error& e) -> ApplyResult {
    log_warn(manifest.id + ": " + received.path + ": " + e.text() + "; no se aplica la versión de " +
             std::string(from_device));
    engine_set_folder_error(engine, manifest.id, "not_a_file:" + received.path);
    return ApplyResult{ApplyResult::Kind::Refused, {}};
  };
  ApplyResult result;
  if (auto* s = std::get_if<ApplyDecision::StoreOnly>(&decision.v)) {
    ZU_TRY(store_only(engine, manifest, s->rec));
  } else if (auto* a = std::get_if<ApplyDecision::Apply>(&decision.v)) {
    auto applied = apply_change(engine, ring, manifest, local, a->rec, page, &opened);
    if (!applied && is_refusal(applied.error())) return refused(applied.error());
    result.paths = ZU_TRY(std::move(applied));
  } else {
    auto& c = std::get<ApplyDecision::Conflict>(decision.v);
    {
      auto guard = engine.lock_db();
      c.winner.vv = ZU_TRY(vv_bump_local(engine, guard.db, &c.winner.vv));
    }
    if (c.received_won) {
      auto applied = apply_change(engine, ring, manifest, local, c.winner, page, &opened);
      if (!applied && is_refusal(applied.error())) return refused(applied.error());
      result.paths = ZU_TRY(std::move(applied));
    } else {
      ZU_TRY(store_only(engine, manifest, c.winner));
    }
    auto copy = ZU_TRY(engine_write_conflict_copy(engine, ring, manifest, c.loser));
    if (copy) result.paths.push_back(std::move(*copy));
  }
  if (!result.paths.empty()) {
    if (page) {
      page->add_changed(result.paths);
    } else {
      ZU_TRY(engine_remove_redundant_copies(engine, manifest, result.paths));
    }
    result.kind = ApplyResult::Kind::Changed;
  }
  engine_set_folder_error(engine, manifest.id, std::nullopt);
  return result;
}

}  // namespace

Result<std::vector<std::string>> apply_file_change(FolderEngine& engine, const Keyring& ring,
                                                   const AppManifest& manifest, const std::optional<FileRow>& local,
                                                   const FileRec& rec) {
  return apply_change(engine, ring, manifest, local, rec, nullptr, nullptr);
}

Result<ApplyResult> engine_apply_remote_record(FolderEngine& engine, const Keyring& ring,
                                               const AppManifest& manifest, std::string_view from_device,
                                               const FileRec& received) {
  return apply_remote_record(engine, ring, manifest, from_device, received, nullptr);
}

Result<ApplyResult> engine_apply_remote_record(FolderEngine& engine, const Keyring& ring,
                                               const AppManifest& manifest, std::string_view from_device,
                                               const FileRec& received, ApplyPage& page) {
  return apply_remote_record(engine, ring, manifest, from_device, received, &page);
}

namespace {

// A side file assembled ahead, its descriptor still open for the flush, and
// the folder it is in.
struct Assembled {
  std::string name;
  UniqueFd fd;
  std::shared_ptr<UniqueFd> dir;
  std::string folder;
  std::string full;
  std::string target;  // the file's name in dir
  FileStat stat;
};

// The folders a page assembles in, each opened once (beneath the app
// folder, no link on the way, made when missing) however many of its files
// the page holds, so a page's descriptors and path walks stay few. Safe from
// the page's assembling threads.
class PageFolders {
 public:
  struct Parent {
    std::shared_ptr<UniqueFd> dir;
    std::string folder;  // its full path
  };
  std::optional<Parent> parent_of(const FolderEngine& engine, const AppManifest& manifest,
                                  std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    const std::string rel_dir(slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash));
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(rel_dir); it != kept_.end()) return it->second;
    }
    // A link on the way is refused as the apply would, before anything is made through it.
    auto at = engine_make_parent(engine, manifest, rel_path);
    if (!at) return std::nullopt;
    Parent made{std::make_shared<UniqueFd>(std::move(at->dir)), std::move(at->folder)};
    std::lock_guard lock(mu_);
    return kept_.try_emplace(rel_dir, std::move(made)).first->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Parent> kept_;  // by folder-relative path
};

// One record's side file assembled ahead, unflushed; none when the record is
// left to its own apply (a chunk not stored, a link on the way, a failure).
// `bytes` counts what the page has assembled, within `most`.
std::optional<Assembled> assemble_ahead(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                        const FileRec& rec, std::atomic<std::uint64_t>& bytes, std::uint64_t most,
                                        PageFolders& folders) {
  StoreChunkSource store(engine.store(), ring);
  // The first chunk is read here, before anything is made on disk: reading
  // it is what tells it is stored. The others are only looked for now.
  FirstChunkAhead source(store);
  if (!rec.chunks.empty()) {
    if (!source.read_ahead(rec.chunks.front().id)) return std::nullopt;
    for (std::size_t i = 1; i < rec.chunks.size(); ++i)
      if (!store_has_chunk(engine.store(), rec.chunks[i].id)) return std::nullopt;
  }
  if (bytes.fetch_add(rec.size) + rec.size > most) {
    bytes.fetch_sub(rec.size);
    return std::nullopt;
  }
  auto parent = folders.parent_of(engine, manifest, rec.path);
  std::optional<Assembled> out;
  if (parent) {
    if (auto side = write_verified_temp_unflushed_at(parent->dir->get(), parent->folder, rec, source)) {
      const std::size_t slash = rec.path.rfind('/');
      std::string name = slash == std::string::npos ? rec.path : rec.path.substr(slash + 1);
      std::string full = parent->folder;
      if (full.empty() || full.back() != '/') full += '/';
      full += name;
      out = Assembled{std::move(side->name), std::move(side->fd), std::move(parent->dir), std::move(parent->folder),
                      std::move(full), std::move(name), FileStat{}};
    }
  }
  if (!out) bytes.fetch_sub(rec.size);
  return out;
}

// Removes the file the page put at name in dir, if it is still the one.
void unplace(int dir, const std::string& name, const FileStat& placed) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_ino) == placed.ino)
    ::unlinkat(dir, name.c_str(), 0);
}

// Side files are flushed this many at a time (side by side), so the apply
// of a page's first records starts while the rest are still assembled, and
// at most a few batches' descriptors are open at once.
constexpr std::size_t kFlushBatch = 64;
// What a page assembles ahead stays within this, however large its files.
constexpr std::uint64_t kMaxPageBytes = 64ull << 20;

}  // namespace

// The assembly of one page, run by workers on the engine's pool while the
// page's records are applied.
struct ApplyPage::Assembly {
  FolderEngine* engine = nullptr;
  const Keyring* ring = nullptr;
  const AppManifest* manifest = nullptr;
  std::vector<const FileRec*> wanted;
  std::map<std::string_view, std::size_t> slot;  // path → index in wanted
  std::vector<std::optional<Assembled>> made;    // by index in wanted
  std::vector<char> fresh;                       // by index: placed once flushed
  std::vector<char> placed;                      // by index: in place at its path
  std::unique_ptr<std::atomic<std::size_t>[]> left;  // per batch: records not yet done
  std::vector<char> ready;                       // per batch: flushed (or given up); under mu
  std::vector<char> collected;                   // per batch: moved into prepared_; the page's thread only
  std::atomic<std::size_t> next = 0;
  std::atomic<std::uint64_t> bytes = 0;
  std::atomic<bool> stop = false;  // the page ends: assemble nothing more
  PageFolders folders;
  std::mutex mu;
  std::condition_variable cv;
  TaskGroup group;

  explicit Assembly(BlockingPool* pool) : group(pool) {}

  std::size_t batches() const { return (wanted.size() + kFlushBatch - 1) / kFlushBatch; }

  void work() {
    while (do_one()) {
    }
  }

  // Assembles the next record no one has taken; false when none is left.
  bool do_one() {
    const std::size_t i = next.fetch_add(1);
    if (i >= wanted.size()) return false;
    if (!stop.load()) {
      try {
        made[i] = assemble_ahead(*engine, *ring, *manifest, *wanted[i], bytes, kMaxPageBytes, folders);
        if (made[i]) step("page-assembled");
      } catch (...) {
        // Left to the record's own apply; its batch is finished all the same.
        if (made[i]) ::unlinkat(made[i]->dir->get(), made[i]->name.c_str(), 0);
        made[i].reset();
      }
    }
    if (left[i / kFlushBatch].fetch_sub(1) == 1) finish(i / kFlushBatch);
    return true;
  }

  // The batch's side files flushed side by side, each with its identity;
  // on any failure none of them is handed out.
  void finish(std::size_t b) {
    // Whatever happens below, the batch is told ready: the page's thread waits for it.
    struct Ready {
      Assembly& a;
      std::size_t b;
      ~Ready() {
        {
          std::lock_guard lock(a.mu);
          a.ready[b] = 1;
        }
        a.cv.notify_all();
      }
    } ready_at_end{*this, b};
    const std::size_t from = b * kFlushBatch;
    const std::size_t to = std::min(wanted.size(), from + kFlushBatch);
    std::vector<Assembled*> files;
    for (std::size_t i = from; i < to; ++i)
      if (made[i]) files.push_back(&*made[i]);
    bool flushed = !stop.load();
    if (flushed && !files.empty()) {
      try {
        const auto synced = run_side_by_side(files.size(), [&](std::size_t k) {
          Assembled& a = *files[k];
          if (const int e = fdatasync_errno(a.fd.get()); e != 0) return e;
          struct stat st{};
          if (::fstat(a.fd.get(), &st) != 0) return errno;
          a.stat = to_file_stat(st);
          return 0;
        });
        flushed = !first_failure(synced);
      } catch (...) {
        flushed = false;
      }
      if (flushed) step("page-synced");
    }
    for (Assembled* a : files) {
      a->fd.reset();
      // Nothing goes into place unflushed: each of these records assembles its own.
      if (!flushed) ::unlinkat(a->dir->get(), a->name.c_str(), 0);
    }
    for (std::size_t i = from; i < to; ++i) {
      if (!flushed) {
        made[i].reset();
      } else if (made[i] && fresh[i]) {
        // A new file goes in place here, only where nothing stands; its row
        // follows in the apply, and its folder is flushed with the page.
        Assembled& m = *made[i];
        auto moved = rename_if_absent_at(m.dir->get(), m.name, m.target);
        if (moved && *moved) {
          placed[i] = 1;
          step("new-in-place");
        }
      }
    }
  }

  // Blocks until batch b is ready, assembling records itself while there
  // are any no worker has taken (the pool may be slow to start them, or busy).
  void wait_ready(std::size_t b) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (ready[b]) return;
      }
      if (!do_one()) break;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready[b] != 0; });
  }
};

ApplyPage::ApplyPage() = default;

ApplyPage::~ApplyPage() {
  if (assembly_) {
    assembly_->stop = true;
    (void)assembly_->group.wait();
    for (std::size_t i = 0; i < assembly_->made.size(); ++i) {
      auto& m = assembly_->made[i];
      if (!m) continue;
      if (assembly_->placed[i]) {
        unplace(m->dir->get(), m->target, m->stat);
      } else {
        ::unlinkat(m->dir->get(), m->name.c_str(), 0);
      }
    }
  }
  for (const auto& [path, p] : prepared_) ::unlinkat(p.dir->get(), p.name.c_str(), 0);
  // Put in place but never recorded (the page ended early): gone again, as
  // before the page, unless something else stands there by now.
  for (const auto& [path, p] : placed_) unplace(p.dir->get(), p.target, p.stat);
}

void ApplyPage::settle(const std::string& path) {
  if (!assembly_) return;
  Assembly& a = *assembly_;
  auto it = a.slot.find(path);
  if (it == a.slot.end()) return;
  const std::size_t b = it->second / kFlushBatch;
  if (a.collected[b]) return;
  a.wait_ready(b);
  a.collected[b] = 1;
  const std::size_t from = b * kFlushBatch;
  const std::size_t to = std::min(a.wanted.size(), from + kFlushBatch);
  for (std::size_t i = from; i < to; ++i) {
    if (!a.made[i]) continue;
    Assembled& m = *a.made[i];
    Prepared p{a.wanted[i]->sha,    std::move(m.name), std::move(m.target), std::move(m.dir),
               std::move(m.folder), std::move(m.full), m.stat};
    (a.placed[i] ? placed_ : prepared_).emplace(a.wanted[i]->path, std::move(p));
    a.made[i].reset();
  }
}

const ApplyPage::Prepared* ApplyPage::find_prepared(const std::string& path, const std::string& sha) {
  settle(path);
  auto it = prepared_.find(path);
  if (it == prepared_.end() || it->second.sha != sha) return nullptr;
  return &it->second;
}

std::optional<FileStat> ApplyPage::placed_ahead(const std::string& path, const std::string& sha) {
  settle(path);
  auto it = placed_.find(path);
  if (it == placed_.end() || it->second.sha != sha) return std::nullopt;
  return it->second.stat;
}

void ApplyPage::take_placed(const std::string& path) {
  auto node = placed_.extract(path);
  if (node.empty()) return;
  const Prepared& p = node.mapped();
  if (!folders_.contains(p.folder)) {
    UniqueFd dup(::fcntl(p.dir->get(), F_DUPFD_CLOEXEC, 0));
    if (dup) folders_.emplace(p.folder, std::move(dup));
  }
}

void ApplyPage::disown_placed(const std::string& path) { placed_.erase(path); }

std::optional<ApplyPage::Side> ApplyPage::take(const std::string& path, const std::string& sha) {
  if (!find_prepared(path, sha)) return std::nullopt;
  auto node = prepared_.extract(path);
  return Side{std::move(node.mapped().name), node.mapped().stat};
}

bool ApplyPage::has_prepared(const std::string& path, const std::string& sha) {
  return find_prepared(path, sha) != nullptr;
}

std::optional<BeneathPath> ApplyPage::prepared_parent(const std::string& path, const std::string& sha) {
  const Prepared* p = find_prepared(path, sha);
  if (!p) return std::nullopt;
  UniqueFd dup(::fcntl(p->dir->get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return std::nullopt;
  BeneathPath at;
  at.dir = std::move(dup);
  at.name = p->target;
  at.folder = p->folder;
  at.full = p->full;
  return at;
}

void ApplyPage::placed_in(const BeneathPath& at) {
  if (folders_.contains(at.folder)) return;
  UniqueFd dup(::fcntl(at.dir.get(), F_DUPFD_CLOEXEC, 0));
  if (dup) folders_.emplace(at.folder, std::move(dup));
}

void ApplyPage::placed_in(BeneathPath&& at) {
  if (!folders_.contains(at.folder)) folders_.emplace(std::move(at.folder), std::move(at.dir));
}

void ApplyPage::add_changed(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (changed_seen_.insert(p).second) changed_.push_back(p);
}

void ApplyPage::adopt(const std::string& path, Outside side) {
  settle(path);
  if (prepared_.contains(path) || placed_.contains(path)) {
    ::unlinkat(side.dir.get(), side.name.c_str(), 0);
    return;
  }
  prepared_.emplace(path, Prepared{std::move(side.sha), std::move(side.name), std::move(side.target),
                                   std::make_shared<UniqueFd>(std::move(side.dir)), std::move(side.folder),
                                   std::move(side.full), side.stat});
}

Status ApplyPage::prepare(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                          const std::vector<const FileRec*>& records) {
  if (assembly_) return {};
  // One side file per path: a later record of the same path in the page
  // assembles its own at its apply.
  std::vector<const FileRec*> wanted;
  std::set<std::string_view> paths;
  for (const FileRec* rec : records) {
    if (rec->deleted || !is_valid_rel_path(rec->path)) continue;
    if (rec->size > kMaxPageBytes || !paths.insert(rec->path).second) continue;
    wanted.push_back(rec);
  }
  // Only what the apply will place, decided under one hold of the database
  // for the page rather than one per record. A path with no row at all, once
  // in the page, is new here: its file is put in place as soon as it is
  // flushed, and the apply only records it.
  std::vector<char> fresh;
  {
    std::map<std::string_view, int> times;
    for (const FileRec* rec : records) ++times[rec->path];
    std::vector<const FileRec*> placed;
    auto guard = engine.lock_db();
    for (const FileRec* rec : wanted) {
      auto row = db_get_file(guard.db, manifest.id, rec->path);
      if (!row) continue;
      const ApplyDecision d = decide_remote_record(*rec, *row);
      const auto* conflict = std::get_if<ApplyDecision::Conflict>(&d.v);
      if (!std::holds_alternative<ApplyDecision::Apply>(d.v) && !(conflict && conflict->received_won)) continue;
      placed.push_back(rec);
      fresh.push_back(!*row && times[rec->path] == 1 ? 1 : 0);
    }
    wanted = std::move(placed);
  }
  if (wanted.empty()) return {};
  auto a = std::make_unique<Assembly>(&engine.pool());
  a->engine = &engine;
  a->ring = &ring;
  a->manifest = &manifest;
  a->wanted = std::move(wanted);
  for (std::size_t i = 0; i < a->wanted.size(); ++i) a->slot.emplace(a->wanted[i]->path, i);
  a->made.resize(a->wanted.size());
  a->fresh = std::move(fresh);
  a->placed.assign(a->wanted.size(), 0);
  const std::size_t batches = a->batches();
  a->left = std::make_unique<std::atomic<std::size_t>[]>(batches);
  for (std::size_t b = 0; b < batches; ++b)
    a->left[b] = std::min(a->wanted.size(), (b + 1) * kFlushBatch) - b * kFlushBatch;
  a->ready.assign(batches, 0);
  a->collected.assign(batches, 0);
  // Assembled side by side on the engine's pool: reading the chunks and
  // writing the files is most of an apply's work.
  const std::size_t workers = std::min<std::size_t>(std::clamp(engine.pool().size(), 1u, 8u), a->wanted.size());
  Assembly* raw = a.get();
  assembly_ = std::move(a);
  for (std::size_t t = 0; t < workers; ++t) raw->group.post([raw]() -> Status {
      raw->work();
      return {};
    });
  return {};
}

Status ApplyPage::flush_folders() {
  std::vector<const std::pair<const std::string, UniqueFd>*> folders;
  for (const auto& f : folders_) folders.push_back(&f);
  const auto flushed =
      run_side_by_side(folders.size(), [&](std::size_t i) { return fsync_fd(folders[i]->second.get()) == 0 ? 0 : errno; });
  if (auto bad = first_failure(flushed)) return fail(os_error(flushed[*bad], "sincronizar " + folders[*bad]->first));
  if (!folders_.empty()) step("page-folders-synced");
  folders_.clear();
  return {};
}

}  // namespace zu::sync
