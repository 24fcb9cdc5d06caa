// The small pieces the local API's actions share: reading parameters from a
// request, turning a failure into an error key, the host parameter, the
// percent-encoding and QR picture of pairing links, and a few JSON shapes.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/store/config.hpp"
#include "zu/sync/store/file_rows.hpp"

namespace zu::sync {

inline constexpr std::size_t kUrlEncodeLimit = 128;

// The member's text; nothing for a missing member or another type.
std::optional<std::string> json_get_str(const json::Value& request, std::string_view name);
// The member as a signed 64-bit integer; nothing for fractions, larger
// integers and other types.
std::optional<std::int64_t> json_get_i64(const json::Value& request, std::string_view name);

// "missing_app" / "unknown_app", else the manifest.
Result<AppManifest> api_require_app(const json::Value& request);
// Nothing without `app`; "unknown_app" for a name no app has.
Result<std::optional<AppManifest>> api_optional_app(const json::Value& request);
// `host` as an IP socket address (port 47830 added when it has no colon);
// "bad_host" when it does not parse.
Result<std::optional<SocketAddress>> api_host_param(const json::Value& request);

// The reply's `error`: the trimmed text before the first ':' when it is only
// a-z and '_', else "error".
std::string api_error_key(std::string_view detail);

// Every error key the service's actions answer with ("error" for failures
// without a key of their own); a client has a sentence for each.
inline constexpr std::array<std::string_view, 41> kApiErrorKeys = {
    "already_in_group", "bad_code",      "bad_code_format", "bad_host",        "bad_json",
    "bad_link",         "bad_path",      "cancelled",       "cannot_confirm_self", "cannot_remove_self",
    "closed",           "disabled",      "error",           "exists",          "expired",
    "folder_disabled",  "missing_app",   "missing_device",  "missing_id",      "missing_input",
    "missing_path",     "needs_confirmation", "no_group",   "no_host",         "no_proposal",
    "not_added",        "not_found",     "not_member",      "not_pairing",     "not_running",
    "not_trusted",      "revoked",       "stopped",         "timeout",         "too_many_attempts",
    "unknown_action",   "unknown_app",   "unknown_device",  "unknown_epoch",   "unsupported",
    "wrong_device",
};

// Percent-encodes the first `limit` bytes, keeping A-Z a-z 0-9 - . _ ~.
std::string url_encode_limited(std::string_view text, std::size_t limit = kUrlEncodeLimit);

// The text as a QR code (level M) in an SVG document; "" when it cannot be
// encoded.
std::string qr_svg(std::string_view text);

// null, or {at, by, deleted, sha256, size}.
json::Value file_version_summary(const std::optional<FileRow>& row);
// The first object of the list whose `app` is this id; none otherwise.
std::optional<json::Value> find_folder_entry(const json::Value& folders, std::string_view app);
// "path contains invalid UTF-8 characters" for a path that is not UTF-8.
Result<json::Value> path_to_json_text(const std::filesystem::path& path);

}  // namespace zu::sync
