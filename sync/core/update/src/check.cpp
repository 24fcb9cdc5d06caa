/*
 * Runs one update check, from fetching the feed to a verified package on disk. update_task lets
 * one check through at a time; the check opens the feed, compares its version with the running one
 * and, when the install kind has both a signed package and a location, brings that package into
 * the updates folder. The state changes under state_mu, but the network work runs without that
 * lock. A Ready outcome also records the path, size and digest with which the install step
 * verifies the file once more.
 */
#include "zu/sync/update/check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include "zu/clock.hpp"
#include "zu/pass/engine_client.hpp"
#include "zu/sync/update/feed.hpp"
#include "zu/utf8.hpp"

namespace zu::sync {

namespace {

update::HttpGet request_for(std::string url, std::chrono::seconds timeout, const std::function<bool()>& cancelled) {
  update::HttpGet get;
  get.cancelled = cancelled;
  get.url = std::move(url);
  get.timeout = timeout;
  get.user_agent = std::string(kUpdateUserAgent);
  return get;
}

std::string path_text(const std::filesystem::path& path) {
  std::string out;
  append_utf8_repaired(out, path.native(), Utf8Repair::EachSubpart);
  return out;
}

// The path in the state is repaired to valid UTF-8, so it may differ from the file's real bytes;
// ready_path keeps those for the swap. The fields change under one lock, so the install step
// cannot pair one package's path with another's digest.
void set_ready(EngineUpdater& u, const std::string& version, const std::filesystem::path& path,
               const update::SignedPackage& signed_package) {
  std::lock_guard lock(u.state_mu);
  u.state.v = EngineUpdateState::Ready{version, path_text(path)};
  u.ready_path = path.string();
  u.ready_size = signed_package.size;
  u.ready_sha256 = signed_package.sha256;
}

Result<EngineUpdateState> download(EngineUpdater& u, const UpdateChannel& channel, const std::string& key,
                                   const std::function<bool()>& cancelled) {
  const auto entry = channel.downloads.find(key);
  if (entry == channel.downloads.end()) return fail("sin paquete");
  const auto url = channel.urls.find(key);
  if (url == channel.urls.end()) return fail("sin URL");
  const auto dir = u.data_dir / "updates";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("crear " + dir.string() + ": " + ec.message());
  const auto name = download_file_name(url->second, key, channel.version);
  if (!package_name_acceptable(name)) return fail("nombre de paquete no válido");
  const auto path = dir / name;
  // A file from an earlier check that still has the signed size and digest is used without a new
  // download.
  if (!update::package_matches(path, entry->second)) {
    const std::string& version = channel.version;
    const std::uint64_t total = entry->second.size;
    ZU_TRY(update::download_package(request_for(url->second, kPackageTimeout, cancelled), dir, name, entry->second,
                            [&](std::uint64_t done) {
                              set_engine_update_state(u, EngineUpdateState{EngineUpdateState::Downloading{version, done, total}});
                            }));
  }
  // Pruning waits until the wanted package is in place, so a failed download leaves the earlier
  // files alone.
  prune_update_downloads(dir, name);
  set_ready(u, channel.version, path, entry->second);
  return get_engine_update_state(u);
}

Result<EngineUpdateState> check(EngineUpdater& u, const std::function<bool()>& cancelled) {
  auto body = ZU_TRY(update::http_get_body(request_for(u.feed, kFeedTimeout, cancelled), kUpdateFeedMaxBytes, "canal demasiado grande"));
  const auto channel = ZU_TRY(parse_update_channel(body, u.feed));
  // An equal or older version in the feed counts as up to date, so a feed cannot take the engine
  // back.
  if (pass::compare_engine_versions(channel.version, u.current) != std::strong_ordering::greater)
    return EngineUpdateState{EngineUpdateState::UpToDate{now_ms()}};
  const auto key = download_key_for_kind(u.install_kind);
  if (!key || !channel.downloads.contains(*key) || !channel.urls.contains(*key))
    return EngineUpdateState{EngineUpdateState::Available{channel.version}};
  return download(u, channel, *key, cancelled);
}

}  // namespace

EngineUpdateState update_task(EngineUpdater& updater, const std::function<bool()>& cancelled) {
  // One check at a time (two downloads would share the ".part" file): a
  // caller that finds one running waits for it and takes its outcome.
  std::unique_lock run(updater.run_mu, std::try_to_lock);
  if (!run.owns_lock()) {
    run.lock();
    return get_engine_update_state(updater);
  }
  {
    std::lock_guard lock(updater.state_mu);
    // A check during an install would overwrite Installing and could prune the package being
    // swapped, so it ends here with the state unchanged. The lock is released before the check
    // itself, because set_ready takes it again.
    if (std::holds_alternative<EngineUpdateState::Installing>(updater.state.v)) return updater.state;
    updater.state.v = EngineUpdateState::Checking{};
  }
  {
    std::lock_guard lock(updater.check_mu);
    updater.last_check = now_ms();
  }
  auto outcome = check(updater, cancelled);
  EngineUpdateState final_state = outcome ? std::move(*outcome) : EngineUpdateState{EngineUpdateState::Failed{outcome.error().text()}};
  set_engine_update_state(updater, final_state);
  return final_state;
}

void prune_update_downloads(const std::filesystem::path& dir, const std::string& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name == keep || name == kPreviousEngineName) continue;
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The match ignores case, so "ZuSync-1.2.exe" goes too; files with unrelated names stay.
    if (!lower.starts_with("zu-sync") && !lower.starts_with("zusync") && !lower.ends_with(".part")) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(entry.path().c_str());
  }
}

}  // namespace zu::sync
