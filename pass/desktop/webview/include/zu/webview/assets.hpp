// The embedded front-end files: brotli-compressed bytes compiled into the
// program (tools/embed), looked up by their exact key ("/index.html"), with the
// content-security hashes of the scripts computed when the program was built.
// An AssetSet only points at static data; copies are cheap and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"

namespace zu::webview {

struct EmbeddedAsset {
  std::string_view key;                    // "/index.html"
  std::span<const std::uint8_t> brotli;    // the compressed bytes
  std::string_view content_type;           // "text/html; charset=utf-8"
};

class AssetSet {
 public:
  AssetSet() = default;
  AssetSet(std::vector<EmbeddedAsset> files, std::vector<std::string> script_hashes,
           std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

  // The file stored under exactly this key, or none.
  std::optional<EmbeddedAsset> find(std::string_view key) const;
  const std::vector<EmbeddedAsset>& files() const { return files_; }
  // One "'sha256-<base64>'" source per script file, in key order.
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  // The hashes of a page's inline scripts; an empty list for pages without any.
  std::span<const std::string> page_hashes(std::string_view key) const;

 private:
  std::vector<EmbeddedAsset> files_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// A 32 x 32 RGBA image, rows top to bottom, four bytes a pixel.
struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// Decodes a whole brotli stream; refuses trailing bytes, truncation and output
// beyond `max_size`.
Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed,
                                                std::size_t max_size = 64u << 20);

// The Content-Type the asset step gives a file name ("app.js" -> "text/javascript; charset=utf-8").
std::string_view content_type_for(std::string_view file_name);

// The content-security source of a script: "'sha256-" + Base64(SHA-256(script)) + "'".
std::string csp_script_hash(std::span<const std::uint8_t> script);

}  // namespace zu::webview
