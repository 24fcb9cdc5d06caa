/*
 * Turns engine state into JSON for an API, by two routes. Most functions build a json::Value tree,
 * with the list forms calling the single-item form for each element in order; events are instead
 * appended as compact text to a caller's string through ObjectWriter. One function goes the other
 * way and reads a JSON device list into a lookup from id to name. Nothing is kept between calls.
 */
#include "zu/sync/api_records.hpp"

#include "zu/sync/wire_json.hpp"

namespace zu::sync {

using wire::Overload;

namespace {

// Starts from an explicit array, so an empty list still comes out as an array.
json::Value strings(const std::vector<std::string>& list) {
  json::Value a = json::Value::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

// The "state" member tells a reader which other members to expect: "done" and "total", for
// instance, come only with "downloading". The visitor has no catch-all lambda, so a new
// alternative in the variant does not compile until it is given a case here.
json::Value update_state_to_value(const EngineUpdateState& s) {
  json::Value o = json::Value::object();
  std::visit(Overload{
                 [&](const EngineUpdateState::Idle&) { o["state"] = "idle"; },
                 [&](const EngineUpdateState::Off&) { o["state"] = "off"; },
                 [&](const EngineUpdateState::Checking&) { o["state"] = "checking"; },
                 [&](const EngineUpdateState::UpToDate& x) {
                   o["state"] = "up_to_date";
                   o["at"] = x.at;
                 },
                 [&](const EngineUpdateState::Available& x) {
                   o["state"] = "available";
                   o["version"] = x.version;
                 },
                 [&](const EngineUpdateState::Downloading& x) {
                   o["state"] = "downloading";
                   o["version"] = x.version;
                   o["done"] = x.done;
                   o["total"] = x.total;
                 },
                 [&](const EngineUpdateState::Ready& x) {
                   o["state"] = "ready";
                   o["version"] = x.version;
                   o["path"] = x.path;
                 },
                 [&](const EngineUpdateState::Installing& x) {
                   o["state"] = "installing";
                   o["version"] = x.version;
                 },
                 [&](const EngineUpdateState::Failed& x) {
                   o["state"] = "failed";
                   o["error"] = x.error;
                 },
             },
             s.v);
  return o;
}

// Appends one object to out and leaves what is already there. A Held event with app "notes", count
// 2 and source "x" gives {"event":"held","app":"notes","count":2,"source":"x"}.
Status api_event_to_json(const Event& e, std::string& out) {
  // Must come before the writer is made, because its constructor already appends the opening
  // brace; this way a refused event leaves out unchanged. The empty Index lambda below is there
  // only because the visit must cover each alternative.
  if (std::holds_alternative<Event::Index>(e.v)) return fail("the enum variant Event::Index cannot be serialized");
  wire::ObjectWriter<std::string> w(out);
  std::visit(Overload{
                 [&](const Event::Changed& x) { w.str("event", "changed").str("app", x.app).str_list("paths", x.paths); },
                 [&](const Event::Held& x) {
                   w.str("event", "held").str("app", x.app).u64("count", x.count).str("source", x.source);
                 },
                 [&](const Event::Index&) {},
                 [&](const Event::Devices&) { w.str("event", "devices"); },
             },
             e.v);
  w.close();
  return {};
}

json::Value scan_summary_to_value(const ScanSummary& s) {
  json::Value o = json::Value::object();
  o["new"] = s.new_files;
  o["changed"] = s.changed;
  o["deleted"] = s.deleted;
  o["held"] = s.held;
  o["unstable"] = s.unstable;
  return o;
}

json::Value app_manifest_to_value(const AppManifest& m) {
  json::Value o = json::Value::object();
  o["id"] = m.id;
  o["dir"] = m.dir;
  // Any mode other than App is reported as "copies".
  o["merge"] = m.merge == MergeMode::App ? "app" : "copies";
  o["precious"] = strings(m.precious);
  o["transient"] = strings(m.transient);
  o["hidden"] = m.hidden;
  o["aliases"] = strings(m.aliases);
  return o;
}

json::Value app_manifests_to_value(std::span<const AppManifest> list) {
  json::Value a = json::Value::array();
  for (const auto& m : list) a.push_back(app_manifest_to_value(m));
  return a;
}

json::Value trash_entry_to_value(const TrashEntry& e) {
  json::Value o = json::Value::object();
  o["id"] = e.id;
  o["folder"] = e.folder;
  o["path"] = e.path;
  o["size"] = e.size;
  o["sha"] = e.sha;
  o["reason"] = e.reason;
  o["by"] = e.by;
  o["at"] = e.at;
  return o;
}

json::Value trash_entries_to_value(std::span<const TrashEntry> list) {
  json::Value a = json::Value::array();
  for (const auto& e : list) a.push_back(trash_entry_to_value(e));
  return a;
}

json::Value stats_to_value(const TransferCounters& c) {
  json::Value o = json::Value::object();
  o["chunks_in"] = c.chunks_in;
  o["bytes_in"] = c.bytes_in;
  o["chunks_served"] = c.chunks_served;
  o["sessions_opened"] = c.sessions_opened;
  return o;
}

// Ids lose their dashes, so "ab-cd" is found under "abcd", and lookups must use that form. If two
// entries give the same id after this, the later name wins.
std::unordered_map<std::string, std::string> device_name_map_from_list(std::span<const json::Value> list) {
  std::unordered_map<std::string, std::string> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    // Fresh for each entry, so a missing or non-string field stays empty instead of taking the
    // previous entry's value. An entry without a usable id is still stored, under the empty key.
    std::string id, name;
    if (e.is_object()) {
      if (auto it = e.find("id"); it != e.end() && it->is_string()) id = it->get_ref<const std::string&>();
      if (auto it = e.find("name"); it != e.end() && it->is_string()) name = it->get_ref<const std::string&>();
    }
    std::erase(id, '-');
    out.insert_or_assign(std::move(id), std::move(name));
  }
  return out;
}

}  // namespace zu::sync
