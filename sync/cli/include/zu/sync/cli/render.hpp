// Text views of the local API's replies for a person: the status overview,
// the device, folder and trash lists, the scan summary and the update line,
// every word from the catalogue. Each renderer returns its lines, each ended
// by a line feed; missing or ill-typed members fall back to "", 0 or null and
// rendering never fails. Pure functions over the process's catalogue and
// clock, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "zu/json.hpp"

namespace zu::sync::cli {

// "just now", "5 min ago", "3 h ago", "2 days ago" for a time in ms since the epoch.
std::string format_ago(std::int64_t at_ms);
// "512 B", "1.5 KB", "3.2 MB", "1.00 GB" (binary multiples).
std::string human_size(std::uint64_t bytes);

// A device list record (a `devices` reply, or a status reply's `devices`).
std::string render_devices(const json::Value& record);
std::string render_status(const json::Value& reply);
std::string render_folders(const json::Value& reply);

// Device identifiers without dashes → names, from a `devices` reply.
using DeviceNames = std::map<std::string, std::string, std::less<>>;
DeviceNames collect_device_names(const json::Value& devices_reply);
std::string render_trash(const json::Value& reply, const DeviceNames& names);

std::string render_scan(const json::Value& reply);
// `fallback_version` stands in for a missing `current`.
std::string render_update(const json::Value& reply, std::string_view fallback_version);

// The reply member read as the renderers read it.
std::string member_text(const json::Value& v, std::string_view name);
std::string member_json(const json::Value& v, std::string_view name);
std::uint64_t member_count(const json::Value& v, std::string_view name);
bool member_true(const json::Value& v, std::string_view name);

}  // namespace zu::sync::cli
