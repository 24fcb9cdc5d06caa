// The actions of the local API: state, pairing, devices, folders, trash, sync
// views and updates. Synchronous bodies run on the blocking pool; pair.wait,
// pair.join and update.check await on the connection's coroutine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "blocking.hpp"
#include "zu/fd.hpp"
#include "zu/net/identity.hpp"
#include "zu/os_error.hpp"
#include "zu/sync/api/helpers.hpp"
#include "zu/sync/api/server.hpp"
#include "zu/sync/api/update.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/engine/trash.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/node/revoke.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {

namespace asio = boost::asio;

namespace {

inline constexpr const char* kVersion = "0.2.0";
// Used when the request gives no usable secs or a negative one.
inline constexpr std::int64_t kPairWaitDefaultSecs = 600;
// Far beyond any pairing deadline, and far from the clock's limit.
inline constexpr std::int64_t kPairWaitMaxSecs = std::int64_t{1} << 32;
// The wait loop looks at the pairing session again after at most this long, so it also bounds how
// late a finished pairing is noticed.
inline constexpr std::chrono::milliseconds kPairWaitPoll{500};

using Handler = std::function<Result<json::Value>(ApiContext&, const json::Value&)>;

json::Value object() { return json::Value::object(); }

AppRef app_ref(const AppManifest& m) { return AppRef{m.id, m.dir}; }

// status, folders and app.status all build their answer from this one record. peer_views may be
// null, and then a connected peer reads "checking".
Result<json::Value> folder_status(ApiContext& ctx) {
  return node_folder_status(*ctx.node, ctx.pairing->open(), *ctx.summaries, ctx.peer_views.get());
}

// The guard lives until the return, so the lock covers only this read. The caller gets a list that
// may be out of date by the time it is used, which is why scan asks again before each folder.
Result<std::vector<std::string>> enabled_folders(ApiContext& ctx) {
  auto guard = ctx.node->engine->lock_db();
  return db_enabled_folders(guard.db);
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Any listed device not marked "this" makes paired true. If no entry carries the mark, device
// stays null.
Result<json::Value> act_hello(ApiContext& ctx, const json::Value&) {
  json::Value list = node_device_list(*ctx.node);
  const json::Value& devices = list["devices"];
  bool paired = false;
  json::Value device = nullptr;
  for (const auto& d : devices) {
    // contains comes first so that an entry without the field simply counts as another device.
    const bool self = d.contains("this") && d["this"] == true;
    if (!self) paired = true;
    if (self && device.is_null()) device = d["id"];
  }
  json::Value update = api_update_status();
  json::Value v = object();
  v["version"] = kVersion;
  v["api"] = 1;
  v["device"] = device;
  v["name"] = ctx.node->engine->config().name;
  v["platform"] = "linux";
  v["paired"] = paired;
  v["devices"] = devices;
  v["this_revoked"] = list["this_revoked"];
  // kind must be copied out before the next line moves update into the answer. Without a status
  // hook update is JSON null, and install_kind is then null too.
  v["install_kind"] = update.is_object() && update.contains("kind") ? update["kind"] : json::Value(nullptr);
  v["update"] = std::move(update);
  v["pid"] = static_cast<std::uint64_t>(::getpid());
  // systemd sets INVOCATION_ID for the services it starts; only its presence is tested, so an
  // empty value counts as well.
  v["supervisor"] = std::getenv("INVOCATION_ID") != nullptr ? "systemd" : "none";
  return v;
}

// api_dispatch runs this directly on the connection's coroutine, not on the pool, so it must never
// take a lock or touch the disk.
Result<json::Value> act_ping(ApiContext& ctx, const json::Value&) {
  json::Value v = object();
  v["version"] = kVersion;
  v["device"] = ctx.node->device_id;
  return v;
}

// An unknown app fails before the status record is built. With a known app the answer shrinks to
// its folder entry and the devices, and folder is null when the record has no entry for it.
Result<json::Value> act_status(ApiContext& ctx, const json::Value& req) {
  auto app = ZU_TRY(api_optional_app(req));
  auto status = ZU_TRY(folder_status(ctx));
  if (!app) return status;
  json::Value v = object();
  auto entry = find_folder_entry(status["folders"], app->id);
  v["folder"] = entry ? std::move(*entry) : json::Value(nullptr);
  v["devices"] = std::move(status["devices"]);
  return v;
}

Result<json::Value> act_devices(ApiContext& ctx, const json::Value&) { return node_device_list(*ctx.node); }

Result<json::Value> act_pair_start(ApiContext& ctx, const json::Value& req) {
  // Only a literal false turns fresh off; a missing field or a value of another type leaves it on.
  const bool fresh = !(req.is_object() && req.contains("fresh") && req["fresh"] == false);
  auto start = ctx.pairing->starter();
  if (!start) return fail("unsupported: pairing is not available in this engine");
  auto started = ZU_TRY(start(fresh));
  std::string link = started.link;
  if (auto name = json_get_str(req, "app")) {
    auto manifest = find_app_manifest(*name);
    if (!manifest) return fail("unknown_app");
    link += "&a=" + manifest->id;
  }
  // For a manifest id notes and a hint "a b", the link ends in "&a=notes&v=a%20b". The hint comes
  // from the request, so it has to be encoded or an "&" in it would start a new parameter.
  if (auto hint = json_get_str(req, "hint")) link += "&v=" + url_encode_limited(*hint);
  json::Value v = object();
  v["code"] = started.code;
  v["expires_secs"] = started.expires_secs;
  v["name"] = ctx.node->engine->config().name;
  // Drawn after both suffixes are on the link, so a scanned code carries the same text, and before
  // the link is moved into the answer below.
  if (req.is_object() && req.contains("qr") && req["qr"] == true) v["qr_svg"] = qr_svg(link);
  v["link"] = std::move(link);
  return v;
}

Result<json::Value> act_pair_status(ApiContext& ctx, const json::Value&) { return ctx.pairing->status_value(); }

Result<json::Value> act_pair_cancel(ApiContext& ctx, const json::Value&) {
  ctx.pairing->cancel();
  return object();
}

Result<json::Value> act_revoke_list(ApiContext& ctx, const json::Value&) {
  json::Value v = object();
  v["proposals"] = node_device_list(*ctx.node)["proposals"];
  return v;
}

// A device field that is not a string is reported as missing, the same as an absent one.
Result<std::string> require_device(const json::Value& req) {
  auto device = json_get_str(req, "device");
  if (!device) return fail("missing_device");
  return std::move(*device);
}

Result<json::Value> named(std::string name) {
  json::Value v = object();
  v["name"] = std::move(name);
  return v;
}

Result<json::Value> act_revoke_propose(ApiContext& ctx, const json::Value& req) {
  const auto device = ZU_TRY(require_device(req));
  return named(ZU_TRY(node_propose_revoke(*ctx.node, device)).first);
}

Result<json::Value> act_revoke_confirm(ApiContext& ctx, const json::Value& req) {
  const auto device = ZU_TRY(require_device(req));
  return named(ZU_TRY(node_confirm_revoke(*ctx.node, device)));
}

Result<json::Value> act_device_remove(ApiContext& ctx, const json::Value& req) {
  const auto device = ZU_TRY(require_device(req));
  auto [name, already] = ZU_TRY(node_remove_device(*ctx.node, device));
  auto v = ZU_TRY(named(std::move(name)));
  v["already"] = already;
  return v;
}

Result<json::Value> act_folders(ApiContext& ctx, const json::Value&) {
  auto status = ZU_TRY(folder_status(ctx));
  json::Value v = object();
  v["folders"] = std::move(status["folders"]);
  v["apps"] = app_manifests_to_value(known_apps());
  return v;
}

// Both folder switches come here and differ only in `on`. The path sent back is the one the node
// returned, and it must be valid UTF-8 to go into JSON.
Result<json::Value> set_enabled(ApiContext& ctx, const json::Value& req, bool on) {
  const auto app = ZU_TRY(api_require_app(req));
  const auto path = ZU_TRY(node_set_folder_enabled(*ctx.node, app_ref(app), on));
  json::Value v = object();
  v["app"] = app.id;
  v["path"] = ZU_TRY(path_to_json_text(path));
  return v;
}

Result<json::Value> act_folders_enable(ApiContext& ctx, const json::Value& req) { return set_enabled(ctx, req, true); }
Result<json::Value> act_folders_disable(ApiContext& ctx, const json::Value& req) { return set_enabled(ctx, req, false); }

// Wraps a count as {count: n} and hands an error on unchanged, so the two held-deletion actions
// can pass their engine call straight in.
Result<json::Value> counted(Result<std::uint64_t> n) {
  if (!n) return std::unexpected(std::move(n).error());
  json::Value v = object();
  v["count"] = *n;
  return v;
}

Result<json::Value> act_folders_confirm(ApiContext& ctx, const json::Value& req) {
  const auto app = ZU_TRY(api_require_app(req));
  return counted(resolve_held_deletion(*ctx.node->engine, app));
}

Result<json::Value> act_folders_reject(ApiContext& ctx, const json::Value& req) {
  const auto app = ZU_TRY(api_require_app(req));
  return counted(reject_held_deletions(*ctx.node->engine, app));
}

Result<json::Value> act_app_status(ApiContext& ctx, const json::Value& req) {
  const auto app = ZU_TRY(api_require_app(req));
  auto status = ZU_TRY(folder_status(ctx));
  auto entry = find_folder_entry(status["folders"], app.id);
  json::Value v = object();
  v["app"] = app.id;
  v["folder"] = entry ? std::move(*entry) : json::Value(nullptr);
  v["pairing"] = status["pairing"];
  // Taken from node_device_list, as in the devices action, and not from the devices of the status
  // record, which the status action returns.
  v["devices"] = node_device_list(*ctx.node)["devices"];
  return v;
}

Result<json::Value> act_app_register(ApiContext& ctx, const json::Value& req) {
  const auto app = ZU_TRY(api_require_app(req));
  const auto [path, already] = ZU_TRY(node_register_app(*ctx.node, app_ref(app)));
  json::Value v = object();
  v["app"] = app.id;
  v["path"] = ZU_TRY(path_to_json_text(path));
  // Fixed to true because a registration that failed has already returned its error above.
  v["enabled"] = true;
  v["already"] = already;
  return v;
}

// Scans the named app, or every known app whose folder is enabled. With none enabled the answer is
// an empty scanned object. An error in one folder ends the action and is returned alone, without
// the summaries gathered before it.
Result<json::Value> act_scan(ApiContext& ctx, const json::Value& req) {
  const auto only = ZU_TRY(api_optional_app(req));
  std::vector<AppManifest> apps;
  if (only) {
    apps.push_back(*only);
  } else {
    const auto enabled = ZU_TRY(enabled_folders(ctx));
    for (const auto& app : known_apps())
      if (contains(enabled, app.id)) apps.push_back(app);
  }
  json::Value scanned = object();
  for (const auto& app : apps) {
    // Asked anew for each folder because the database lock is not held between scans: a folder
    // listed at the start may be disabled while an earlier one is scanned. For an app named in the
    // request this is the only such check.
    if (!contains(ZU_TRY(enabled_folders(ctx)), app.id)) return fail("folder_disabled");
    scanned[app.id] = scan_summary_to_value(ZU_TRY(engine_scan_folder(*ctx.node->engine, app)));
  }
  json::Value v = object();
  v["scanned"] = std::move(scanned);
  return v;
}

// Answers for a disabled folder too, with enabled false. The path is put together from the
// configured root and the app's dir, without looking at the disk.
Result<json::Value> act_sync_folder(ApiContext& ctx, const json::Value& req) {
  const auto app = ZU_TRY(api_require_app(req));
  const auto enabled = ZU_TRY(enabled_folders(ctx));
  json::Value v = object();
  v["app"] = app.id;
  v["path"] = ZU_TRY(path_to_json_text(ctx.node->engine->config().root / app.dir));
  v["enabled"] = contains(enabled, app.id);
  return v;
}

Result<json::Value> act_sync_versions(ApiContext& ctx, const json::Value& req) {
  const auto app = ZU_TRY(api_require_app(req));
  const auto path = json_get_str(req, "path");
  if (!path) return fail("missing_path");
  // One guard spans both reads, so the current row and the trash entries belong to the same state
  // of the database. A path with no row gives current null, not an error.
  auto guard = ctx.node->engine->lock_db();
  auto row = ZU_TRY(db_get_file(guard.db, app.id, *path));
  auto trash = ZU_TRY(db_list_trash(guard.db, std::string_view(app.id), std::string_view(*path)));
  json::Value v = object();
  v["current"] = file_version_summary(row);
  v["versions"] = trash_entries_to_value(trash);
  return v;
}

// Refuses every request. The part before the colon is the key that api_error_key extracts,
// needs_confirmation.
Result<json::Value> act_sync_restore(ApiContext&, const json::Value&) {
  return fail("needs_confirmation: zu-sync trash restore <id>");
}

Result<json::Value> act_trash_list(ApiContext& ctx, const json::Value& req) {
  const auto app = ZU_TRY(api_optional_app(req));
  const auto path = json_get_str(req, "path");
  std::vector<TrashEntry> items;
  {
    // The inner scope drops the database lock before the JSON is built. The views passed to the
    // query borrow from app and path, which outlive the call.
    auto guard = ctx.node->engine->lock_db();
    items = ZU_TRY(db_list_trash(guard.db, app ? std::optional<std::string_view>(app->id) : std::nullopt,
                                 path ? std::optional<std::string_view>(*path) : std::nullopt));
  }
  json::Value v = object();
  v["items"] = trash_entries_to_value(items);
  v["days"] = ctx.node->engine->config().trash_days;
  return v;
}

// A new file only: never through a link, never over anything, readable by
// this user alone (it may hold a vault); a failed write leaves nothing behind.
Status write_new_file(const std::string& to, const SecretBytes& content) {
  // O_CREAT with O_EXCL makes the existence test and the creation one step, so a file that appears
  // after the caller's own check is still refused with "exists".
  UniqueFd fd = open_fd(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    if (errno == EEXIST) return fail("exists");
    return fail(errno_error(to, errno));
  }
  const auto written = write_all(fd.get(), std::span<const std::uint8_t>(content.data(), content.size()));
  if (!written.ok() || fsync_fd(fd.get()) != 0) {
    // Saved before the descriptor is closed and the file unlinked, since both can change errno.
    // The write's own error wins, then errno from fsync, then EIO: a full disk found only by fsync
    // leaves written.error at 0 and reports ENOSPC.
    const int err = written.error != 0 ? written.error : (errno != 0 ? errno : EIO);
    fd.reset();
    ::unlink(to.c_str());
    return fail(errno_error(to, err));
  }
  // Some file systems report a failed write only at close, so this result counts as well and the
  // file is removed in the same way.
  if (fd.close() != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return fail(errno_error(to, err));
  }
  return {};
}

// With "to" the content is written to a new file at that absolute path and "as" is not read.
// Without it the engine restores the entry itself, and the answer names the app and path it chose.
Result<json::Value> act_trash_restore(ApiContext& ctx, const json::Value& req) {
  const auto id = json_get_i64(req, "id");
  if (!id) return fail("missing_id");
  json::Value v = object();
  if (const auto to = json_get_str(req, "to")) {
    // A relative one would land wherever the service happens to run.
    if (!to->starts_with('/')) return fail("bad_path: el destino tiene que ser una ruta absoluta");
    // Read in full before the destination is created, so an id that cannot be read leaves no empty
    // file behind.
    const auto content = ZU_TRY(engine_read_trash_content(*ctx.node->engine, *id));
    struct stat st {};
    // lstat does not follow links, so a dangling link also counts as existing. This only gives an
    // early answer; the exclusive open in write_new_file decides.
    if (::lstat(to->c_str(), &st) == 0) return fail("exists");
    ZU_TRY(write_new_file(*to, content));
    v["path"] = *to;
    return v;
  }
  const auto restored = ZU_TRY(engine_restore_from_trash(*ctx.node->engine, *id, json_get_str(req, "as")));
  v["app"] = restored.app;
  v["path"] = restored.path;
  return v;
}

Result<json::Value> act_gc(ApiContext& ctx, const json::Value&) {
  const auto counts = ZU_TRY(purge_trash(*ctx.node->engine));
  json::Value v = object();
  v["purged"] = counts.trash_rows;
  v["chunks_removed"] = counts.chunks;
  return v;
}

Result<json::Value> act_update_status(ApiContext&, const json::Value&) { return api_update_status(); }

// Built once on first use and never changed, so threads can read it without a lock and pointers to
// its handlers stay valid. The three awaiting actions are absent because a Handler returns its
// result directly. Some handlers have two names, such as scan and sync.now.
const std::map<std::string, Handler, std::less<>>& sync_actions() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"hello", act_hello},
      {"ping", act_ping},
      {"status", act_status},
      {"sync.status", act_status},
      {"devices", act_devices},
      {"pair.start", act_pair_start},
      {"pair.status", act_pair_status},
      {"pair.cancel", act_pair_cancel},
      {"revoke.list", act_revoke_list},
      {"revoke.propose", act_revoke_propose},
      {"revoke.confirm", act_revoke_confirm},
      {"device.remove", act_device_remove},
      {"folders", act_folders},
      {"folders.enable", act_folders_enable},
      {"folders.disable", act_folders_disable},
      {"folders.confirm", act_folders_confirm},
      {"folders.reject", act_folders_reject},
      {"app.status", act_app_status},
      {"app.register", act_app_register},
      {"scan", act_scan},
      {"sync.now", act_scan},
      {"sync.folder", act_sync_folder},
      {"sync.versions", act_sync_versions},
      {"sync.restore", act_sync_restore},
      {"trash.list", act_trash_list},
      {"trash.restore", act_trash_restore},
      {"gc", act_gc},
      {"update.status", act_update_status},
  };
  return table;
}

asio::awaitable<Result<json::Value>> act_pair_wait(std::shared_ptr<ApiContext> ctx, const json::Value& req) {
  std::int64_t secs = kPairWaitDefaultSecs;
  // The cap keeps the addition to the clock below from overflowing. secs 0 still examines the
  // session once, then gives "timeout" if nothing is settled.
  if (auto given = json_get_i64(req, "secs"); given && *given >= 0) secs = std::min(*given, kPairWaitMaxSecs);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // A fresh snapshot each round. The null test must come first because the later ones read the
    // session, and the Failed and Paired tests precede the time limits so that a pairing finished
    // at the last moment is still reported as such.
    const auto session = ctx->pairing->snapshot();
    const auto now = std::chrono::steady_clock::now();
    if (!session) co_return fail("cancelled");
    if (session->state == PairingSession::State::Failed) co_return fail(session->error);
    if (session->state == PairingSession::State::Paired) co_return named(session->name);
    // This is the session's own deadline and `until` is the caller's patience; when both have
    // passed, "expired" wins over "timeout".
    if (now >= session->deadline) co_return fail("expired");
    if (pairing_attempts_used(*session) >= kPairMaxFailedCodes) co_return fail("too_many_attempts");
    if (now >= until) co_return fail("timeout");
    // With 120 ms left before `until` the timer runs for 120 ms, not 500, so the caller's limit is
    // not overshot by a whole poll. The common duration type is spelled out because the two
    // arguments differ in type.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kPairWaitPoll, until - now));
    boost::system::error_code ec;
    // ec keeps a timer error from being thrown. It is not read, since the next round examines the
    // session either way.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Result<json::Value>> act_pair_join(std::shared_ptr<ApiContext> ctx, const json::Value& req) {
  const auto input = json_get_str(req, "input");
  if (!input) co_return fail("missing_input");
  auto host = api_host_param(req);
  if (!host) co_return std::unexpected(std::move(host).error());
  auto join = ctx->pairing->joiner();
  if (!join) co_return fail("not_running: pairing is not available in this engine");
  // *host is itself optional: it is empty when the request named no host.
  auto joining = join(*host, *input);
  auto name = co_await std::move(joining);
  if (!name) co_return std::unexpected(std::move(name).error());
  co_return named(std::move(*name));
}

asio::awaitable<Result<json::Value>> act_update_check() {
  const auto* hook = update_check_hook();
  // The slot may be empty, or hold an empty std::function, which would throw when called.
  if (hook == nullptr || !*hook) co_return fail("unsupported");
  auto pending = (*hook)("update.check");
  co_return co_await std::move(pending);
}

}  // namespace

// request is held by reference, so the caller must keep it alive until the returned awaitable
// finishes; ctx is shared and keeps itself alive. The awaiting actions are matched by name first,
// and everything else goes through the table.
asio::awaitable<Result<json::Value>> api_dispatch(std::string action, std::shared_ptr<ApiContext> ctx,
                                                  const json::Value& request) {
  if (action == "pair.wait") co_return co_await act_pair_wait(ctx, request);
  if (action == "pair.join") co_return co_await act_pair_join(ctx, request);
  if (action == "update.check") co_return co_await act_update_check();
  const auto& table = sync_actions();
  const auto it = table.find(action);
  if (it == table.end()) co_return fail("unknown_action");
  // ping reads nothing that blocks: answered on the spot.
  if (action == "ping") co_return it->second(*ctx, request);
  const Handler* handler = &it->second;
  // A named job: g++ 12 mishandles lambda temporaries inside co_await.
  auto job = [handler, ctx, request]() -> Result<json::Value> { return (*handler)(*ctx, request); };
  // The job owns copies of ctx and request and points only into the static table, so the pool
  // thread does not depend on this coroutine's frame.
  auto pending = detail::run_blocking<json::Value>(*ctx->pool, std::move(job));
  co_return co_await std::move(pending);
}

}  // namespace zu::sync
