/*
 * Turns the service's JSON replies into the text that people read, with the wording taken from the
 * catalogue. The render functions read replies through small member helpers that replace a missing
 * or wrongly typed value with an empty, zero or false one, so an incomplete reply still gives
 * text. They return whole blocks with line ends included and print nothing themselves.
 * render_status reuses render_devices for its lower part, and render_trash expects the name table
 * that collect_device_names builds.
 */
#include "zu/sync/cli/render.hpp"

#include <fmt/format.h>

#include "zu/clock.hpp"
#include "zu/saturate.hpp"
#include "zu/sync/cli/catalogue.hpp"

namespace zu::sync::cli {
namespace {

constexpr const char* kOnline = "●";
constexpr const char* kOffline = "○";
constexpr const char* kSep = " · ";

// The base of all the member helpers. The pointer leads into v and is valid only as long as v
// lives unchanged; a value that is not an object gives nullptr.
const json::Value* member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// A member that is a JSON integer above zero.
bool positive_integer(const json::Value& v, std::string_view name) {
  const auto* m = member(v, name);
  if (m == nullptr || !m->is_number_integer()) return false;
  // Unsigned values are read as such, because one above the signed 64-bit maximum would not fit
  // the other branch.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>() > 0;
  return m->get<std::int64_t>() > 0;
}

const json::Value& empty_array() {
  // Static, so that the references handed out by member_array stay valid after the call.
  static const json::Value a = json::Value::array();
  return a;
}

const json::Value& member_array(const json::Value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m != nullptr && m->is_array() ? *m : empty_array();
}

const json::Value& member_or_null(const json::Value& v, std::string_view name) {
  static const json::Value null_value;
  const auto* m = member(v, name);
  return m != nullptr ? *m : null_value;
}

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// A route without a catalogue sentence is shown as the service sent it.
std::string route_text(const json::Value& device) {
  const std::string route = member_text(device, "route");
  if (route == "lan" || route == "tailscale" || route == "public" || route == "relay")
    return catalogue_text("route_" + route);
  return route;
}

// The user pastes this command into a shell: a quote in the path must not end
// the quoted word.
std::string shell_single_quoted_body(std::string_view text) {
  // Gives only the inside of the word; the quotes around it must come from the surrounding text.
  std::string out;
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quoted word, adds an escaped quote and opens it again: it's becomes it'\''s.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// A missing member, one that is not a string and an empty string all look the same to the caller.
std::string member_text(const json::Value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Writes the value as JSON, which suits numbers; a string would keep its quotes, and a missing
// member reads "null".
std::string member_json(const json::Value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m != nullptr ? json::write(*m) : std::string("null");
}

std::uint64_t member_count(const json::Value& v, std::string_view name) {
  const auto* m = member(v, name);
  if (m == nullptr) return 0;
  return json::get_u64(*m).value_or(0);
}

// Only a JSON true counts; the number 1 or the string "true" does not.
bool member_true(const json::Value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::string format_ago(std::int64_t at_ms) {
  // The saturating subtraction keeps an extreme time in the reply from overflowing. A time in the
  // future gives a negative result and so reads as "now".
  const std::int64_t elapsed = saturating_sub(now_ms_never_back(), at_ms);
  if (elapsed < 60'000) return catalogue_text("ago_now");
  // The division rounds down: 90 seconds are 1 minute here, and 119 minutes below are 1 hour.
  if (elapsed < 3'600'000) return catalogue_format("ago_min", {{"n", std::to_string(elapsed / 60'000)}});
  if (elapsed < 86'400'000) return catalogue_format("ago_h", {{"n", std::to_string(elapsed / 3'600'000)}});
  return catalogue_format("ago_d", {{"n", std::to_string(elapsed / 86'400'000)}});
}

// Units step by 1024: 1023 stays "1023 B", 1536 becomes "1.5 KB", and from 1024 MB on everything
// is in GB with two decimals.
std::string human_size(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < 1024 * 1024 * 1024) return fmt::format("{:.1f} MB", b / (1024.0 * 1024.0));
  return fmt::format("{:.2f} GB", b / (1024.0 * 1024.0 * 1024.0));
}

std::string render_devices(const json::Value& record) {
  std::string out;
  line(out, catalogue_text("devices_title"));
  for (const auto& d : member_array(record, "devices")) {
    std::string status;
    // The order matters: this device is labelled as such even when it is also marked online, and
    // the last contact counts only for a device that is neither.
    if (member_true(d, "this")) {
      status = catalogue_text("device_this");
    } else if (member_true(d, "online")) {
      status = catalogue_format("device_online", {{"route", route_text(d)}});
    } else if (positive_integer(d, "last_seen")) {
      // positive_integer has shown that the member exists before it is read by its name.
      status = catalogue_format("device_offline", {{"when", format_ago(json::get_i64(d["last_seen"]).value_or(0))}});
    } else {
      status = catalogue_text("device_never");
    }
    const std::string trusted = member_true(d, "trusted") ? kSep + catalogue_text("device_trusted") : "";
    line(out, fmt::format("  {} {}  ({}{})  {}", member_true(d, "online") ? kOnline : kOffline,
                          member_text(d, "name"), member_text(d, "id"), trusted, status));
    // Stands under the device's own line, so a proposed revocation is seen whatever the device's
    // state.
    if (member_true(d, "proposed_revoke")) line(out, "      ! " + catalogue_text("device_proposed"));
  }
  return out;
}

// Prints a title, then each folder with its troubles and peers, then the devices, and last a
// verdict if nothing was wrong.
std::string render_status(const json::Value& reply) {
  std::string out;
  // An object of its own with a "devices" list inside, the shape that render_devices expects,
  // which is why it can be passed on below.
  const json::Value& devices = member_or_null(reply, "devices");
  line(out, catalogue_format("status_title",
                             {{"name", member_text(reply, "name")}, {"device", member_text(reply, "device")}}));
  if (member_true(reply, "anchor")) line(out, catalogue_text("status_anchor"));
  const bool revoked = member_true(devices, "this_revoked");
  if (revoked) line(out, catalogue_text("this_revoked"));
  line(out, "");
  // Any problem suppresses the closing line; the unconfirmed count only chooses which closing line
  // appears.
  int problems = 0;
  int unconfirmed = 0;
  for (const auto& f : member_array(reply, "folders")) {
    const std::string name = member_text(f, "name");
    if (!member_true(f, "enabled")) {
      line(out, "  " + catalogue_format("folder_off", {{"name", name}}));
      // A folder that is off shows no details and adds to neither count.
      continue;
    }
    line(out, "  " + catalogue_format("folder_line", {{"name", name},
                                                      {"files", member_json(f, "files")},
                                                      {"size", human_size(member_count(f, "bytes"))}}));
    line(out, "      " + member_text(f, "path"));
    if (positive_integer(f, "pending")) {
      line(out, "      " + catalogue_format("folder_pending", {{"n", member_json(f, "pending")}}));
      ++problems;
    }
    if (positive_integer(f, "held")) {
      line(out, "      ! " + catalogue_format("folder_held",
                                              {{"n", member_json(f, "held")}, {"app", member_text(f, "app")}}));
      ++problems;
    }
    if (const auto* e = member(f, "error"); e != nullptr && e->is_string()) {
      // A view into the reply's own string, so trimming the prefix copies nothing.
      std::string_view word = e->get_ref<const std::string&>();
      while (word.starts_with("scan:")) word.remove_prefix(5);
      // A word, or a word and the file it is about ("not_a_file:notes/a.txt").
      const std::size_t colon = word.find(':');
      // "scan:not_a_file:notes/a.txt" has lost "scan:" by now and splits into the key
      // "err_not_a_file" and the path "notes/a.txt".
      const std::string key = "err_" + std::string(word.substr(0, colon));
      const std::string path(colon == std::string_view::npos ? std::string_view() : word.substr(colon + 1));
      line(out, "      ! " + catalogue_format("folder_error", {{"error", catalogue_format(key, {{"path", path}})}}));
      ++problems;
    }
    for (const auto& p : member_array(f, "peers")) {
      const auto* s = member(p, "state");
      // A peer without a readable state is shown as still being checked.
      const std::string state = s != nullptr && s->is_string() ? s->get<std::string>() : "checking";
      // The two settled states get a blank, all others the dots. Peers are not counted as
      // problems, so the verdict can still be good while one of them is pending.
      const char* mark = state == "ok" || state == "not_enabled" ? " " : "…";
      line(out, std::string("     ") + mark +
                    catalogue_format("folder_peer_" + state, {{"name", member_text(p, "name")},
                                                              {"secs", std::to_string(member_count(p, "secs"))}}));
    }
    if (!member_true(f, "confirmed")) ++unconfirmed;
  }
  line(out, "");
  // A list of one device or none is treated as no group, and the list itself is left out.
  if (member_array(devices, "devices").size() > 1) {
    out += render_devices(devices);
  } else {
    line(out, catalogue_text("no_group"));
  }
  // A revoked device gets no good verdict even if its folders show no trouble.
  if (problems == 0 && !revoked) {
    line(out, "");
    line(out, catalogue_text(unconfirmed > 0 ? "status_not_confirmed" : "status_all_ok"));
  }
  return out;
}

std::string render_folders(const json::Value& reply) {
  std::string out;
  line(out, catalogue_text("folders_title"));
  for (const auto& f : member_array(reply, "folders"))
    line(out, fmt::format("  {} {}  ({})  {}", member_true(f, "enabled") ? kOnline : kOffline, member_text(f, "name"),
                          member_text(f, "app"), member_text(f, "path")));
  return out;
}

// Builds the table render_trash uses to show names for ids; if an id appears twice, the later name
// wins.
DeviceNames collect_device_names(const json::Value& devices_reply) {
  DeviceNames names;
  for (const auto& d : member_array(devices_reply, "devices")) {
    std::string id = member_text(d, "id");
    // The table's keys have no dashes, because render_trash looks up the "by" text of an item
    // exactly as it comes.
    std::erase(id, '-');
    names[id] = member_text(d, "name");
  }
  return names;
}

std::string render_trash(const json::Value& reply, const DeviceNames& names) {
  std::string out;
  line(out, catalogue_format("trash_title", {{"days", member_json(reply, "days")}}));
  const json::Value& items = member_array(reply, "items");
  if (items.empty()) line(out, "  " + catalogue_text("trash_empty"));
  for (const auto& item : items) {
    const auto* at = member(item, "at");
    // A missing or unreadable time becomes 0, the start of the epoch, and so shows as very many
    // days ago.
    const std::int64_t at_ms = at != nullptr ? json::get_i64(*at).value_or(0) : 0;
    const std::string by = member_text(item, "by");
    const auto named = names.find(by);
    // The reason word selects the sentence: an unknown one shows up as its key. A device missing
    // from the table appears by its id.
    const std::string reason = catalogue_format("reason_" + member_text(item, "reason"),
                                                {{"device", named != names.end() ? named->second : by}});
    line(out, "  " + catalogue_format("trash_line", {{"id", member_json(item, "id")},
                                                     {"when", format_ago(at_ms)},
                                                     {"app", member_text(item, "folder")},
                                                     {"path", member_text(item, "path")},
                                                     {"size", human_size(member_count(item, "size"))},
                                                     {"reason", reason}}));
  }
  return out;
}

// One line for each app in the reply, with a second one when changes are held. A reply without a
// "scanned" object gives empty text.
std::string render_scan(const json::Value& reply) {
  std::string out;
  const auto* scanned = member(reply, "scanned");
  if (scanned == nullptr || !scanned->is_object()) return out;
  // The member names are the app ids and their values the counts.
  for (const auto& [app, summary] : scanned->items()) {
    line(out, catalogue_format("scan_done", {{"app", app},
                                             {"new", member_json(summary, "new")},
                                             {"changed", member_json(summary, "changed")},
                                             {"deleted", member_json(summary, "deleted")}}));
    if (positive_integer(summary, "held"))
      line(out, "  ! " + catalogue_format("folder_held", {{"n", member_json(summary, "held")}, {"app", app}}));
  }
  return out;
}

// Chooses one sentence by the state and puts the running version in front of it.
std::string render_update(const json::Value& reply, std::string_view fallback_version) {
  const auto* s = member(reply, "state");
  // A reply without a state counts as updates being off, while an unfamiliar state falls through
  // to the idle sentence.
  const std::string state = s != nullptr && s->is_string() ? s->get<std::string>() : "off";
  const FillPairs version{{"version", member_text(reply, "version")}};
  std::string text;
  if (state == "off") {
    text = catalogue_text("upd_off");
  } else if (state == "up_to_date") {
    text = catalogue_text("upd_uptodate");
  } else if (state == "available" || state == "downloading") {
    text = catalogue_format("upd_available", version);
  } else if (state == "ready" && member_true(reply, "needs_admin")) {
    // Must be tested before the plain "ready" branch, which would otherwise take this case and
    // hide the command the user has to run.
    text = catalogue_format("upd_ready_admin", {{"version", member_text(reply, "version")},
                                                {"path", shell_single_quoted_body(member_text(reply, "path"))}});
  } else if (state == "ready" || state == "installing") {
    text = catalogue_format("upd_installing", version);
  } else if (state == "failed") {
    text = catalogue_format("upd_failed", {{"error", member_text(reply, "error")}});
  } else {
    text = catalogue_text("upd_idle");
  }
  const auto* current = member(reply, "current");
  // "current" is the version in use, not the "version" member used above, which belongs to the
  // update.
  const std::string shown = current != nullptr && current->is_string() ? current->get<std::string>()
                                                                       : std::string(fallback_version);
  return "zu-sync " + shown + kSep + text + "\n";
}

}  // namespace zu::sync::cli
