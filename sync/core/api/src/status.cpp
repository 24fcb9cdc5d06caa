/*
 * Builds the JSON status and device list of a node, and judges how each enabled folder stands
 * against the other group members. node_folder_status takes one group snapshot and one set of live
 * sessions and hands both to the folder entries and the device list, so the parts of a reply agree
 * on them. Database reads go through the engine's lock_db guard, while sessions, stats and
 * mismatches have mutexes of their own, held just long enough to copy out what is needed. What is
 * known of a peer comes through the two callbacks of PeerViews, and peer_folder_state turns their
 * answers into a state word.
 */
#include "zu/sync/api/status.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "zu/clock.hpp"
#include "zu/net/identity.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/node/revoke.hpp"
#include "zu/sync/node/routes.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {

inline constexpr const char* kEngineVersion = "0.2.0";

// The number is read before the rows: if a row changes in between, the summary is newer than its
// key, and the next call sees another number and counts again. mu_ is not held while the rows are
// read. A failed read returns its error and leaves the cached entry as it was.
Result<FolderSummaryCache::Summary> FolderSummaryCache::get(Db& db, std::string_view folder,
                                                            const std::string& group) {
  // Every change of a file row takes a new number from meta `seq`; a group
  // change (which clears the rows) changes the group id.
  const auto seq = ZU_TRY(db_meta_get(db, "seq"));
  // With number 41 and group "g1" the key is "41|g1"; with no number stored yet it is "|g1".
  const std::string key = seq.value_or("") + "|" + group;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(folder);
    if (it != entries_.end() && it->second.key == key) return it->second.summary;
  }
  const auto rows = ZU_TRY(db_list_folder_files(db, folder));
  Summary s;
  for (const auto& row : rows) {
    // This comes before the skip below, so a deletion moves last_change without adding to files or
    // bytes. A 10-byte file changed at 5 and a row deleted at 9 give files 1, bytes 10,
    // last_change 9.
    s.last_change = std::max(s.last_change, row.rec.at);
    if (row.rec.deleted) continue;
    ++s.files;
    s.bytes += row.rec.size;
  }
  std::lock_guard lock(mu_);
  // Each folder has one entry, so a new key replaces the old summary and the map does not grow
  // with the changes.
  entries_[std::string(folder)] = Entry{key, s};
  return s;
}

namespace {

// The devices with a live session, and when each one's oldest registered
// session began.
struct LivePeers {
  std::set<std::string> devices;
  std::map<std::string, std::int64_t> started;
  bool contains(const std::string& id) const { return devices.contains(id); }
};

// A device counts as live when either source knows it: the sessions map or the counts of
// live_sessions. Start times come from the second alone, so a device found just in the map can be
// online with no connected_secs.
LivePeers live_session_devices(NodeState& node) {
  LivePeers out;
  {
    std::lock_guard lock(node.sessions_mu);
    for (const auto& [id, session] : node.sessions) out.devices.insert(id);
  }
  // An id listed with a count of zero has no session left and must not read as online.
  for (const auto& [id, count] : node.live_sessions->counts())
    if (count > 0) out.devices.insert(id);
  out.started = node.live_sessions->started_ms();
  return out;
}

// The peer rows are copied under the database lock, which is released before the JSON is built. If
// they cannot be read, the members are still listed, with an empty route and a last_seen of 0.
json::Value device_list_of(NodeState& node, const GroupState& group, const LivePeers& live) {
  std::map<std::string, PeerRow> peers;
  {
    auto guard = node.engine->lock_db();
    if (auto rows = db_list_peers(guard.db))
      for (auto& row : *rows) peers.emplace(row.id, std::move(row));
  }
  const std::int64_t now = now_ms();
  // Proposals name the target's key, hex compared in lower case like the members' keys.
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
  };
  std::set<std::string> proposed;
  for (const auto& p : group.proposals) proposed.insert(lower(p.target));

  json::Value devices = json::Value::array();
  for (const auto& [key, m] : group.members) {
    const bool self = m.device_id == node.device_id;
    // This device is online by definition but never has a session with itself, so its route stays
    // empty and its connected_secs null.
    const bool session = !self && live.contains(m.device_id);
    const auto peer = peers.find(m.device_id);
    json::Value d = json::Value::object();
    d["id"] = net::format_device_id(m.device_id);
    d["name"] = m.name;
    d["platform"] = m.platform;
    d["trusted"] = m.trusted;
    d["this"] = self;
    d["online"] = self || session;
    // The peer row outlives the session, so its route is shown only while a session is live.
    d["route"] = session && peer != peers.end() ? peer->second.route : std::string();
    // Whole seconds; a wall clock set back reads as a session just begun.
    const auto started = live.started.find(m.device_id);
    // A session begun 62 900 ms ago gives 62. Null, unlike 0, says that there is no session or
    // that its start is not known.
    if (session && started != live.started.end())
      d["connected_secs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(now - started->second, 0) / 1000);
    else
      d["connected_secs"] = nullptr;
    d["last_seen"] = peer != peers.end() ? peer->second.last_seen : std::int64_t{0};
    d["proposed_revoke"] = proposed.contains(lower(key));
    devices.push_back(std::move(d));
  }
  json::Value revoked = json::Value::array();
  for (const auto& [key, r] : group.removed) {
    json::Value e = json::Value::object();
    e["id"] = net::format_device_id(r.device_id);
    e["name"] = r.name;
    e["at"] = r.at;
    revoked.push_back(std::move(e));
  }
  json::Value proposals = json::Value::array();
  for (const auto& p : group.proposals) {
    json::Value e = json::Value::object();
    e["target"] = p.target;
    // The proposer is looked up as a member key first and, when that gives no name, as a device
    // id. A proposer who matches neither is listed with an empty name.
    const auto by = group.members.find(p.by);
    std::string by_name = by != group.members.end() ? by->second.name : std::string();
    if (by_name.empty())
      for (const auto& [key, m] : group.members)
        if (m.device_id == p.by) by_name = m.name;
    e["by"] = by_name;
    e["at"] = p.at;
    proposals.push_back(std::move(e));
  }
  json::Value v = json::Value::object();
  v["group"] = group.group.empty() ? json::Value(nullptr) : json::Value(group.group.substr(0, 8));
  v["devices"] = std::move(devices);
  v["revoked"] = std::move(revoked);
  v["proposals"] = std::move(proposals);
  v["this_revoked"] = node.self_revoked.load();
  return v;
}

// A disabled folder keeps a zero summary, an empty peer list and confirmed false, but its pending
// and held counts are still read, since such entries can exist without the folder being enabled.
json::Value folder_entry(NodeState& node, const AppManifest& app, bool enabled, const GroupState& group,
                                 const LivePeers& live, FolderSummaryCache& cache, const PeerViews* views) {
  json::Value e = json::Value::object();
  e["app"] = app.id;
  e["name"] = app.dir;
  e["enabled"] = enabled;
  e["path"] = node_app_folder_path(node, AppRef{app.id, app.dir}).string();
  FolderSummaryCache::Summary summary;
  std::int64_t pending = 0;
  std::vector<HeldEntry> held;
  std::string digest;
  {
    // A read that fails counts as nothing there: the status still answers.
    auto guard = node.engine->lock_db();
    if (enabled) summary = cache.get(guard.db, app.id, group.group).value_or(FolderSummaryCache::Summary{});
    // The digest is worked out only when there are peer summaries to compare it with. Without them
    // peer_folder_state answers before it looks at the digest.
    if (enabled && views != nullptr && views->summary) digest = db_folder_digest(guard.db, app.id).value_or("");
    pending = db_count_pending(guard.db, app.id).value_or(0);
    held = db_list_held(guard.db, app.id).value_or(std::vector<HeldEntry>{});
  }
  e["files"] = summary.files;
  e["bytes"] = summary.bytes;
  e["last_change"] = summary.last_change;
  // The clamp comes before the cast, because a negative count would turn into a huge unsigned
  // number.
  e["pending"] = static_cast<std::uint64_t>(std::max<std::int64_t>(pending, 0));
  e["held"] = static_cast<std::uint64_t>(held.size());
  json::Value detail = json::Value::array();
  for (const auto& h : held) {
    json::Value d = json::Value::object();
    d["id"] = h.id;
    d["folder"] = h.folder;
    d["path"] = h.path;
    d["source"] = h.source;
    d["at"] = h.at;
    detail.push_back(std::move(d));
  }
  e["held_detail"] = std::move(detail);
  const auto error = node.engine->folder_error(app.id);
  e["error"] = error ? json::Value(*error) : json::Value(nullptr);
  e["merge"] = app.merge == MergeMode::App ? "app" : "copies";
  json::Value peers = json::Value::array();
  // Stays true only if no other member is in a state besides "ok" and "not_enabled"; an offline or
  // still checking peer is enough to clear it. An enabled folder in a group with no other members
  // counts as confirmed.
  bool confirmed = enabled;
  if (enabled) {
    std::vector<std::pair<std::string, std::string>> others;  // name, device id
    for (const auto& [key, m] : group.members)
      if (m.device_id != node.device_id) others.emplace_back(m.name, m.device_id);
    // Ordered by name, then device id, so members that share a name keep a steady order.
    std::sort(others.begin(), others.end());
    const std::int64_t now = now_ms();
    for (const auto& [name, id] : others) {
      std::optional<PeerLiveView> seen;
      // When a live view is given, its answer alone counts. A device whose session has had no
      // hello yet thus reads as offline here, even while the device list shows it online.
      if (views != nullptr && views->live)
        seen = views->live(id);
      else if (live.contains(id))
        seen = PeerLiveView{PEER_PROTO, {app.id}};  // nothing more known: still checking
      std::optional<PeerSummaryView> last;
      if (seen && views != nullptr && views->summary) last = views->summary(id, app.id);
      const auto state = peer_folder_state(seen, last, app.id, digest, node.engine->config().summary_secs, now);
      json::Value p = json::Value::object();
      p["name"] = name;
      p["state"] = state.state;
      p["secs"] = state.secs ? json::Value(*state.secs) : json::Value(nullptr);
      peers.push_back(std::move(p));
      if (state.state != "ok" && state.state != "not_enabled") confirmed = false;
    }
  }
  e["peers"] = std::move(peers);
  e["confirmed"] = confirmed;
  return e;
}

}  // namespace

// The callbacks hold the node weakly, so keeping them does not keep the node alive. Once it is
// gone both return nothing, which peer_folder_state reads as offline.
PeerViews node_peer_views(const std::shared_ptr<NodeState>& node) {
  PeerViews v;
  std::weak_ptr<NodeState> weak = node;
  v.live = [weak](const std::string& id) -> std::optional<PeerLiveView> {
    auto n = weak.lock();
    if (!n) return std::nullopt;
    std::optional<PeerHelloInfo> info;
    {
      std::lock_guard lock(n->sessions_mu);
      const auto it = n->sessions.find(id);
      if (it == n->sessions.end() || !it->second->is_open()) return std::nullopt;
      // Taken into a local while the lock is held, so its folders can be moved out below after the
      // lock is released.
      info = it->second->hello_info();
    }
    if (!info) return std::nullopt;  // only sessions after a hello count
    return PeerLiveView{info->proto, std::move(info->folders)};
  };
  v.summary = [weak](const std::string& id, const std::string& folder) -> std::optional<PeerSummaryView> {
    auto n = weak.lock();
    if (!n) return std::nullopt;
    std::lock_guard lock(n->mismatches_mu);
    const auto it = n->summary_mismatches.find({id, folder});
    // A default time stamp means that no comparison was made, so it counts as no summary instead
    // of as a very old one.
    if (it == n->summary_mismatches.end() || it->second.seen_at == std::chrono::steady_clock::time_point{})
      return std::nullopt;
    // The comparison's time on the steady clock, told as wall-clock ms.
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           it->second.seen_at);
    // A comparison made 4 s ago, told at wall time 100 000 ms, gets 96 000. Measuring the age on
    // the steady clock keeps a wall clock changed since then from distorting it.
    return PeerSummaryView{it->second.remote, now_ms() - std::max<std::int64_t>(age.count(), 0)};
  };
  return v;
}

// The order of the tests matters: each state assumes that the earlier ones were ruled out, and the
// digests are compared only for a live peer that has the folder and a recent summary.
PeerFolderState peer_folder_state(const std::optional<PeerLiveView>& live, const std::optional<PeerSummaryView>& summary,
                                  std::string_view folder, std::string_view local_digest, std::uint64_t summary_secs,
                                  std::int64_t now) {
  if (!live) return {"offline", std::nullopt};
  if (live->proto < 2) return {"old_version", std::nullopt};
  if (std::find(live->folders.begin(), live->folders.end(), folder) == live->folders.end())
    return {"not_enabled", std::nullopt};
  if (!summary) return {"checking", std::nullopt};
  // The window is three summary intervals plus 5 s: 60 gives 185 000 ms, and 0 is raised to 1 and
  // gives 8 000 ms. The upper bound keeps the product far from overflow. An age equal to the
  // window still counts.
  const std::int64_t window_ms =
      static_cast<std::int64_t>(3 * std::min<std::uint64_t>(std::max<std::uint64_t>(summary_secs, 1), 1u << 30) + 5) * 1000;
  // The views read the clock after the caller took now, so seen_at_ms can lie slightly ahead; that
  // counts as age 0.
  const std::int64_t age = std::max<std::int64_t>(now - summary->seen_at_ms, 0);
  if (age > window_ms) return {"checking", std::nullopt};
  const auto secs = static_cast<std::uint64_t>(age / 1000);
  return {summary->remote_digest == local_digest ? "ok" : "differs", secs};
}

// Uses the same builder as the full status, so both give the list in one shape, but with a fresh
// snapshot and without reading any folder.
json::Value node_device_list(NodeState& node) {
  const auto group = node_group_snapshot(node);
  return device_list_of(node, group, live_session_devices(node));
}

// views may be null; the folder entries then rely on the live sessions alone. The database lock is
// released before folder_entry is called, which takes it again for each folder.
Result<json::Value> node_folder_status(NodeState& node, bool pairing_open, FolderSummaryCache& cache,
                                       const PeerViews* views) {
  const auto group = node_group_snapshot(node);
  const auto live = live_session_devices(node);
  const auto& config = node.engine->config();
  std::vector<std::string> enabled;
  std::uint64_t trash = 0;
  {
    // Read failures fall back (no folders enabled, an empty trash) rather
    // than fail the whole status.
    auto guard = node.engine->lock_db();
    enabled = db_enabled_folders(guard.db).value_or(std::vector<std::string>{});
    if (auto rows = db_list_trash(guard.db, std::nullopt, std::nullopt)) trash = rows->size();
  }
  json::Value folders = json::Value::array();
  for (const auto& app : known_apps()) {
    const bool on = std::find(enabled.begin(), enabled.end(), app.id) != enabled.end();
    // A hidden app shows up only once its folder is enabled.
    if (app.hidden && !on) continue;
    folders.push_back(folder_entry(node, app, on, group, live, cache, views));
  }
  const auto port = node.socket_port.load();
  json::Value v = json::Value::object();
  v["version"] = kEngineVersion;
  v["device"] = net::format_device_id(node.device_id);
  v["name"] = config.name;
  v["anchor"] = config.anchor;
  v["port"] = static_cast<std::uint64_t>(port > 0 ? port : 0);
  v["root"] = config.root.string();
  v["addrs"] = texts_to_json(node_own_addresses(node));
  v["folders"] = std::move(folders);
  v["trash"] = trash;
  v["relays"] = node.hooks.relay_status ? node.hooks.relay_status() : json::Value::array();
  v["pairing"] = pairing_open;
  TransferCounters stats;
  {
    // Copied under the lock and turned into JSON outside it, so that the writers of the counters
    // wait as briefly as possible.
    std::lock_guard lock(node.stats_mu);
    stats = node.stats;
  }
  v["stats"] = stats_to_value(stats);
  v["devices"] = device_list_of(node, group, live);
  v["started"] = node.started_at;
  v["store_bytes"] = cache.store_bytes(node.engine->store());
  return v;
}

}  // namespace zu::sync
