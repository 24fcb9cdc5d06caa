// load_vault_dir and what it applies to the open vault.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "zu/blake3.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/pass/records/item_utils.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/folder.hpp"
#include "zu/pass/vault/folder_io.hpp"
#include "zu/utf8.hpp"
#include "vault/lazy_values.hpp"
#include "vault/sealed_text.hpp"

namespace zu::pass {

namespace fs = std::filesystem;

namespace {

using Digest = std::array<std::uint8_t, 32>;

// What tells a sibling's bytes at deletion from those it was merged from (read
// again there by digest_vault_file, the same hash): it never leaves this
// process, so the fastest sound hash will do.
Digest file_digest(std::string_view bytes) { return crypto::blake3(bytes); }

// The name as UTF-8, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  append_utf8_repaired(out, raw, Utf8Repair::EachByte);
  return out;
}

struct Listed {
  std::string name;
  fs::path path;
  std::int64_t mtime_ns = 0;
};

struct Listing {
  std::optional<Listed> main;
  std::vector<Listed> siblings;
};

class Dir {
 public:
  explicit Dir(DIR* d) noexcept : d_(d) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  DIR* get() const noexcept { return d_; }

 private:
  DIR* d_;
};

std::expected<Listing, VaultFileProblem> list_folder(const fs::path& folder) {
  Dir dir(::opendir(folder.c_str()));
  if (!dir.get()) return std::unexpected(VaultFileProblem::unreachable(std::string(io_error_category(errno))));
  const int dfd = ::dirfd(dir.get());
  std::vector<Listed> mains;
  Listing out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return std::unexpected(VaultFileProblem::unreachable(std::string(io_error_category(errno))));
      break;
    }
    const std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    bool regular = false;
    if (e->d_type != DT_UNKNOWN) {
      regular = e->d_type == DT_REG;
    } else {
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      regular = S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    std::string name = lossy_utf8(raw);
    const VaultFileKind kind = classify_vault_file_name(name);
    if (kind == VaultFileKind::Ignored) continue;
    Listed item{std::move(name), folder / std::string(raw), 0};
    if (kind == VaultFileKind::Sibling) {
      out.siblings.push_back(std::move(item));
      continue;
    }
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      item.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    mains.push_back(std::move(item));
  }
  std::stable_sort(mains.begin(), mains.end(),
                   [](const Listed& a, const Listed& b) { return a.mtime_ns > b.mtime_ns; });
  for (std::size_t i = 0; i < mains.size(); ++i) {
    if (i == 0) {
      out.main = std::move(mains[0]);
    } else {
      out.siblings.push_back(std::move(mains[i]));
    }
  }
  std::stable_sort(out.siblings.begin(), out.siblings.end(),
                   [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

struct Opened {
  std::string name;
  fs::path path;
  Digest digest{};
  bool is_main = false;
};

// One file of the folder read, parsed and opened with the vault key.
struct FileLoad {
  std::expected<std::string, VaultIoError> read = std::string();  // the bytes are kept only for a main file that did not parse
  bool newer = false;     // of a newer version (no other field is set)
  bool unparsed = false;  // does not parse for another reason
  std::string vault_id;
  Digest digest{};  // of the bytes as read (siblings only)
  std::optional<VaultContents> contents;  // none: another vault, or it does not open
};

FileLoad load_file(const Listed& f, bool is_main, const UnlockedVault& vault, ByteSpan key) {
  FileLoad l;
  l.read = folder_detail::read_vault_bytes(f.path);
  if (!l.read) return l;
  // Items the open vault holds as they are keep no texts of their own.
  std::vector<const SealedItem*> as_known;
  auto file = lazy::parse_file_known(*l.read, vault.sealed_items, as_known);
  if (!file) {
    l.newer = file.error().is_newer_version();
    l.unparsed = true;
    if (!is_main || l.newer) std::string().swap(*l.read);
    return l;
  }
  // The main file is never deleted, so it needs no digest.
  if (!is_main) l.digest = file_digest(*l.read);
  // The bytes are done with once parsed.
  std::string().swap(*l.read);
  l.vault_id = file->vault_id;
  if (file->vault_id != vault.vault_id) return l;
  if (auto c = lazy::unlock_items_known(std::move(*file), as_known, key, vault)) l.contents = std::move(*c);
  return l;
}

// At most this many siblings are deleted at once.
constexpr unsigned kFilesAtOnce = 4;

// Calls f(i) for each i below n, on this thread and up to at_once - 1 more.
template <class F>
void each_at_once(std::size_t n, unsigned at_once, F&& f) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) f(i);
  };
  std::vector<std::jthread> helpers;
  const std::size_t count = std::min<std::size_t>(n, at_once);
  for (std::size_t t = 1; t < count; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the work is shared out all the same
    }
  }
  work();
}

// The files are read and opened one after another on the calling thread: its
// heap mostly has room for what they need already, while on helpers every
// allocation faults fresh pages in, which costs more than running the files
// side by side saves (each open spreads its items over threads of its own).
std::vector<FileLoad> load_files(const std::vector<const Listed*>& files, bool first_is_main,
                                 const UnlockedVault& vault, ByteSpan key) {
  std::vector<FileLoad> out;
  out.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    out.push_back(load_file(*files[i], first_is_main && i == 0, vault, key));
  }
  return out;
}

bool header_digests_differ(const std::optional<HeaderKeys>& a, const std::optional<HeaderKeys>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && a->digest != b->digest;
}

}  // namespace

bool index_equal(const IndexV2& a, const IndexV2& b) {
  return a.items == b.items && a.tombstones == b.tombstones && a.folders == b.folders &&
         a.folder_tombstones == b.folder_tombstones && a.keys == b.keys && a.devices == b.devices;
}

VaultContents vault_contents_of(const UnlockedVault& vault) {
  VaultContents c;
  c.index = vault.index;
  c.header_keys = header_keys_of_file(vault_file_header(vault, 2));
  for (const auto& [id, item] : vault.items) c.item_values.emplace(id, serialize_vault_item_to_value(item));
  c.sealed_items = vault.sealed_items;
  return c;
}

VaultContents lazy::contents_of(const UnlockedVault& vault) {
  VaultContents c;
  c.index = vault.index;
  c.header_keys = header_keys_of_file(vault_file_header(vault, 2));
  for (const auto& [id, item] : vault.items) c.item_values.emplace_hint(c.item_values.end(), id, from_vault_record());
  return c;
}

lazy::ValueOf lazy::value_reader(const UnlockedVault& vault) {
  return [&vault](VaultContents& c, std::string_view id) -> const json::SecretValue* {
    auto it = c.item_values.find(id);
    if (it == c.item_values.end()) return nullptr;
    json::SecretValue& v = it->second;
    if (v.is_null()) {
      auto item = vault.items.find(id);
      if (item == vault.items.end()) return nullptr;
      v = serialize_vault_item_to_value(item->second);
    } else if (v.is_discarded()) {
      auto sealed = vault.sealed_items.find(id);
      if (sealed == vault.sealed_items.end()) return nullptr;
      auto opened = open_sealed_item(vault.vault_id, *vault.vault_key, sealed->second);
      if (!opened) return nullptr;
      v = std::move(*opened);
    }
    return &v;
  };
}

namespace {

// apply_merged_vault; with `opened_values`, the caller vouches that every value
// is the opened text of its sealed record (as the load's are) or a placeholder
// that value_of reads, and then an item without a sealed record in `merged`
// has the vault's.
// With `spent`, the vault's old index and what is left of `merged` go there
// instead of being freed here.
Result<bool> apply_merged(UnlockedVault& vault, VaultContents merged, bool opened_values,
                          const lazy::ValueOf* value_of = nullptr, std::vector<VaultContents>* spent = nullptr) {
  const bool same_keys = !merged.header_keys ||
                         (merged.header_keys->kdf == vault.kdf && slots_equal(merged.header_keys->slots, vault.slots));
  if (same_keys && index_equal(merged.index, vault.index) && merged.index.extra == vault.index.extra) return false;

  using ItemMap = std::map<std::string, VaultItem, std::less<>>;
  ItemMap items;  // read from the merged values
  const auto wipe_converted = [&items] {
    for (auto& [id, item] : items) zeroize_item(item);
  };
  // The values, the vault's items and its records are walked together in id
  // order, so nothing is looked up in the large maps. An opened item whose
  // sealed record is byte for byte the one the vault holds is the same text
  // under the same key, so the vault's record of it is kept instead of reading
  // the value again; so is the item of a placeholder without a record of its
  // own, which stands for the vault's item and record.
  std::vector<ItemMap::iterator> kept;  // ascending
  auto& values = merged.item_values;
  auto vault_item = vault.items.begin();
  auto vault_sealed = vault.sealed_items.begin();
  for (auto it = values.begin(); it != values.end();) {
    const std::string& id = it->first;
    while (vault_item != vault.items.end() && vault_item->first < id) ++vault_item;
    while (vault_sealed != vault.sealed_items.end() && vault_sealed->first < id) ++vault_sealed;
    const bool placeholder = value_of && lazy::is_placeholder(it->second);
    if (vault_item != vault.items.end() && vault_item->first == id && vault_sealed != vault.sealed_items.end() &&
        vault_sealed->first == id) {
      auto now_sealed = merged.sealed_items.find(id);
      if (now_sealed == merged.sealed_items.end() ? placeholder
                                                  : opened_values && now_sealed->second == vault_sealed->second) {
        kept.push_back(vault_item);
        ++it;
        continue;
      }
    }
    if (placeholder && (*value_of)(merged, id) == nullptr) it->second = json::SecretValue();
    // Each value goes as soon as its item is read.
    auto node = values.extract(it++);
    Result<VaultItem> item = node.mapped().is_object() ? deserialize_vault_item(node.mapped())
                                                       : Result<VaultItem>(fail("not an object"));
    if (!item) {
      wipe_converted();
      return fail("item " + node.key() + " does not read: " + item.error().message());
    }
    items.emplace_hint(items.end(), std::move(node.key()), std::move(*item));
  }
  std::vector<SealedItemMap::iterator> own;  // the vault's records that stay
  auto own_at = vault.sealed_items.begin();
  auto read_at = items.begin();
  auto kept_at = kept.begin();
  for (const auto& [id, entry] : merged.index.items) {
    while (read_at != items.end() && read_at->first < id) ++read_at;
    while (kept_at != kept.end() && (*kept_at)->first < id) ++kept_at;
    const bool has_item =
        (read_at != items.end() && read_at->first == id) || (kept_at != kept.end() && (*kept_at)->first == id);
    bool has_record = merged.sealed_items.contains(id);
    if (!has_record && value_of) {
      while (own_at != vault.sealed_items.end() && own_at->first < id) ++own_at;
      has_record = own_at != vault.sealed_items.end() && own_at->first == id;
      if (has_record) own.push_back(own_at);
    }
    if (!has_item || !has_record) {
      wipe_converted();
      return fail("item " + id + " missing");
    }
  }

  // Nothing fails from here on: the kept records move over, in order.
  ItemMap next;
  for (auto at : kept) {
    while (!items.empty() && items.begin()->first < at->first) next.insert(next.end(), items.extract(items.begin()));
    next.insert(next.end(), vault.items.extract(at));
  }
  while (!items.empty()) next.insert(next.end(), items.extract(items.begin()));
  for (auto& [id, item] : vault.items) zeroize_item(item);
  vault.items = std::move(next);
  SealedItemMap sealed;
  for (auto at : own) sealed.insert(sealed.end(), vault.sealed_items.extract(at));
  sealed.merge(merged.sealed_items);
  vault.sealed_items = std::move(sealed);
  const std::int64_t counter = std::max(vault.index.counter, merged.index.counter);
  if (spent) spent->emplace_back().index = std::move(vault.index);
  vault.index = std::move(merged.index);
  vault.index.counter = counter;
  if (merged.header_keys) {
    vault.kdf = std::move(merged.header_keys->kdf);
    vault.slots = std::move(merged.header_keys->slots);
  }
  vault.sealed_index.reset();
  if (spent) spent->push_back(std::move(merged));
  return true;
}

}  // namespace

Result<bool> apply_merged_vault(UnlockedVault& vault, VaultContents merged) {
  return apply_merged(vault, std::move(merged), false);
}

std::expected<VaultLoadResult, VaultFileProblem> load_vault_dir(UnlockedVault& vault, const fs::path& folder,
                                                                std::int64_t now) {
  if (!vault.vault_key || vault.vault_key->size() != 32) fatal("vault locked");
  auto listing = list_folder(folder);
  if (!listing) return std::unexpected(std::move(listing).error());

  // A copy of the key, wiped when the load ends.
  const SecretBytes key = *vault.vault_key;
  VaultLoadResult result;
  std::vector<Opened> opened;
  std::vector<NamedContents> merge_list;
  bool main_opened = false;
  std::optional<IndexV2> main_index;
  std::optional<HeaderKeys> main_header;

  // Every file is read and opened first; their outcomes are then taken in the
  // order the files were always taken in (main first, then the siblings by
  // name), so the result and the first refusal are the same as reading them
  // one by one.
  std::vector<const Listed*> files;
  if (listing->main) files.push_back(&*listing->main);
  for (const Listed& s : listing->siblings) files.push_back(&s);
  std::vector<FileLoad> loads = load_files(files, listing->main.has_value(), vault, key);

  std::size_t at = 0;
  if (listing->main) {
    const Listed& m = *listing->main;
    FileLoad& l = loads[at++];
    if (!l.read) return std::unexpected(VaultFileProblem::unreachable(std::string(l.read.error().category())));
    if (l.newer) return std::unexpected(VaultFileProblem::newer_version());
    if (l.unparsed) {
      result.damaged_main = std::move(*l.read);
    } else {
      if (l.vault_id != vault.vault_id) return std::unexpected(VaultFileProblem::different_vault(l.vault_id));
      if (!l.contents) return std::unexpected(VaultFileProblem::damaged());
      opened.push_back(Opened{m.name, m.path, Digest{}, true});
      main_opened = true;
      main_header = l.contents->header_keys;
      merge_list.emplace_back(std::string(kMainVaultName), std::move(*l.contents));
    }
  }

  for (const Listed& s : listing->siblings) {
    FileLoad& l = loads[at++];
    if (l.read && l.newer) return std::unexpected(VaultFileProblem::newer_version());
    if (!l.read || !l.contents) {
      result.ignored_files.push_back(s.name);
      continue;
    }
    opened.push_back(Opened{s.name, s.path, l.digest, false});
    merge_list.emplace_back(s.name, std::move(*l.contents));
  }
  loads.clear();

  const bool sibling_merged = std::any_of(opened.begin(), opened.end(), [](const Opened& o) { return !o.is_main; });
  // The main file's index decides the write only when no sibling does.
  if (main_opened && !sibling_merged) main_index = merge_list.front().second.index;

  const UnlockedVault& sealer = vault;
  const SealItemValue seal = [&sealer](std::string_view id, const json::SecretValue& value) {
    return seal_item_value(sealer, id, value);
  };
  // Values are read only for the items whose copies disagree.
  const lazy::ValueOf value_of = lazy::value_reader(vault);
  std::vector<VaultContents> spent;
  SiblingMergeResult merged = lazy::merge_sibling_vaults(lazy::contents_of(vault), std::move(merge_list),
                                                         vault.device_id, now, seal, value_of, &spent);
  result.rollback_devices = std::move(merged.rollback_devices);
  result.conflict_copies = std::move(merged.conflict_copies);
  result.rollback = merged.rollback;
  result.header_changed = merged.header_changed;

  const bool must_write = !main_opened || sibling_merged || !index_equal(*main_index, merged.state.index) ||
                          header_digests_differ(main_header, merged.state.header_keys);
  main_index.reset();

  auto applied = apply_merged(vault, std::move(merged.state), true, &value_of, &spent);
  // Freeing the copies' maps takes a while: a helper does it while the main
  // file is written (it is joined when the load returns).
  std::jthread freeing;
  try {
    freeing = std::jthread([gone = std::move(spent)]() mutable { gone.clear(); });
  } catch (const std::system_error&) {
    // freed here, as the lambda that held them goes
  }
  if (!applied) return std::unexpected(VaultFileProblem::damaged());
  result.changed_local = *applied;

  if (must_write) {
    // The load's heap has room for the text: the files' bytes were there.
    std::string bytes = detail::serialize_sealed_vault_here(vault, now);
    auto written = write_vault_file_atomic(folder, kMainVaultName, bytes);
    if (!written) {
      if (!result.changed_local) {
        return std::unexpected(VaultFileProblem::unreachable(std::string(written.error().category())));
      }
      return result;  // the caller saves the merged vault; a later load writes the folder
    }
    result.wrote_main = true;
    result.written_main = std::move(bytes);
  } else if (result.rollback) {
    return result;
  }

  if (result.rollback) return result;
  // Each sibling is read again and deleted only as it was merged; they go at
  // once, as reading and unlinking them is mostly waiting.
  std::vector<const Opened*> siblings;
  for (const Opened& o : opened) {
    if (!o.is_main) siblings.push_back(&o);
  }
  std::vector<std::uint8_t> deleted(siblings.size(), 0);
  each_at_once(siblings.size(), kFilesAtOnce, [&](std::size_t i) {
    const Opened& o = *siblings[i];
    if (digest_vault_file(o.path) == o.digest && ::unlink(o.path.c_str()) == 0) deleted[i] = 1;
  });
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (deleted[i]) result.deleted_files.push_back(siblings[i]->path);
  }
  return result;
}

}  // namespace zu::pass
