/*
 * Reads the fields of a request, shapes rows and paths into JSON, and prepares the text of links,
 * QR images and error keys for the local API. The app readers build on each other: json_get_str
 * yields nothing for a bad field, api_optional_app lets that pass but refuses an unknown name, and
 * api_require_app refuses both. The functions keep no state between calls.
 */
#include "zu/sync/api/helpers.hpp"

#include <qrencode.h>

#include <memory>

#include "zu/sync/engine/apps.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::sync {

std::optional<std::string> json_get_str(const json::Value& request, std::string_view name) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> json_get_i64(const json::Value& request, std::string_view name) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return json::get_i64(*it);
}

Result<std::optional<AppManifest>> api_optional_app(const json::Value& request) {
  const auto name = json_get_str(request, "app");
  if (!name) return std::optional<AppManifest>{};
  auto manifest = find_app_manifest(*name);
  if (!manifest) return fail("unknown_app");
  return manifest;
}

Result<AppManifest> api_require_app(const json::Value& request) {
  auto app = ZU_TRY(api_optional_app(request));
  if (!app) return fail("missing_app");
  return std::move(*app);
}

Result<std::optional<SocketAddress>> api_host_param(const json::Value& request) {
  auto host = json_get_str(request, "host");
  if (!host) return std::optional<SocketAddress>{};
  std::string text = *host;
  // The default port is added only when there is no colon at all, so an IPv6 address reaches the
  // parser as written.
  if (text.find(':') == std::string::npos) text += ":" + std::to_string(kDefaultPort);
  auto addr = parse_socket_address(text);
  if (!addr) return fail("bad_host");
  return addr;
}

// "bad_path: some text" gives bad_path and "unknown_app" gives itself. "job failed: x" gives
// error, because a space is not allowed in a key.
std::string api_error_key(std::string_view detail) {
  std::string_view head = detail.substr(0, detail.find(':'));
  head = unicode_trim(head);
  if (head.empty()) return "error";
  for (const char c : head)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "error";
  return std::string(head);
}

std::string url_encode_limited(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  const std::string_view part = text.substr(0, std::min(limit, text.size()));
  out.reserve(part.size() * 3);
  for (const char ch : part) {
    // Without this a byte above 127 could be negative, and c >> 4 would index before the start of
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string qr_svg(std::string_view text) {
  if (text.empty()) return {};
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  // Text too long for a QR code ends here, as an empty string.
  if (!code) return {};
  const int n = code->width;
  const int quiet = 4;  // libqrencode's full QR codes; Micro QR is not produced here
  const int side = n + 2 * quiet;
  // Rounded up so the image is at least 240 pixels wide: for n = 25, side is 33, module (240 + 32)
  // / 33 = 8 and px 264.
  const int module = std::max(1, (240 + side - 1) / side);
  const int px = side * module;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string size = std::to_string(px);
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size + "\" height=\"" + size +
         "\" viewBox=\"0 0 " + size + " " + size + "\" shape-rendering=\"crispEdges\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + size + "\" height=\"" + size + "\" fill=\"#ffffff\"/>";
  svg += "<path fill=\"#000000\" d=\"";
  const std::string m = std::to_string(module);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // libqrencode keeps the colour in the lowest bit, 1 for dark; the other bits are flags.
      if ((code->data[y * n + x] & 1) == 0) continue;
      svg += "M" + std::to_string((x + quiet) * module) + " " + std::to_string((y + quiet) * module) + "h" + m +
             "v" + m + "h-" + m + "z";
    }
  }
  svg += "\"/></svg>\n";
  return svg;
}

// A deleted file still has a row, so it gives an object with deleted set, not null.
json::Value file_version_summary(const std::optional<FileRow>& row) {
  if (!row) return nullptr;
  json::Value v = json::Value::object();
  v["sha256"] = row->rec.sha;
  v["size"] = row->rec.size;
  v["at"] = row->rec.at;
  v["by"] = row->rec.by;
  v["deleted"] = row->rec.deleted;
  return v;
}

// Returns a copy of the first match, so callers can move from it without touching the status
// record.
std::optional<json::Value> find_folder_entry(const json::Value& folders, std::string_view app) {
  if (!folders.is_array()) return std::nullopt;
  for (const auto& entry : folders) {
    if (!entry.is_object()) continue;
    const auto it = entry.find("app");
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == app) return entry;
  }
  return std::nullopt;
}

Result<json::Value> path_to_json_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // A Linux path can hold any bytes, but JSON text must be UTF-8.
  if (!utf8_valid(text)) return fail("path contains invalid UTF-8 characters");
  return json::Value(text);
}

}  // namespace zu::sync
