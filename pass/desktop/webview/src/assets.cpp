/*
 * Looks up embedded files and per-page script hashes by key, unpacks Brotli data under a size
 * limit, and derives content types and script hash sources. The lookups read only what the
 * constructor moved in, and a miss is an empty result, not an error. The other functions keep no
 * state between calls.
 */
#include "zu/webview/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"

namespace zu::webview {

AssetSet::AssetSet(std::vector<EmbeddedAsset> files, std::vector<std::string> script_hashes,
                   std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : files_(std::move(files)),
      script_hashes_(std::move(script_hashes)),
      page_hashes_(std::move(page_hashes)) {}

// Keys must match exactly. With duplicate keys the first entry in the list wins.
std::optional<EmbeddedAsset> AssetSet::find(std::string_view key) const {
  auto it = std::find_if(files_.begin(), files_.end(),
                         [&](const EmbeddedAsset& a) { return a.key == key; });
  if (it == files_.end()) return std::nullopt;
  return *it;
}

// The span points into the stored vector, so it must not outlive this set. An unknown key gives an
// empty span.
std::span<const std::string> AssetSet::page_hashes(std::string_view key) const {
  auto it = page_hashes_.find(key);
  if (it == page_hashes_.end()) return {};
  return it->second;
}

Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed,
                                                std::size_t max_size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return fail("brotli: out of memory");
  std::vector<std::uint8_t> out;
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::uint8_t buf[16384];
  BrotliDecoderResult r;
  // The whole input is available from the start, so the loop goes round only when the 16384-byte
  // buffer was too small for the pending output.
  do {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = sizeof buf - avail_out;
    // Checked before the append, so the result never grows past the limit; a size of exactly
    // max_size passes. With max_size 20000, a first chunk of 16384 fits, and a second of 4000
    // fails at 20384.
    if (out.size() + produced > max_size) {
      BrotliDecoderDestroyInstance(st);
      return fail("brotli: output too large");
    }
    out.insert(out.end(), buf, buf + produced);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // There is no more input to give, so a decoder that still wants some was handed an incomplete
  // stream.
  if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli: truncated stream");
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli: corrupt stream");
  // The decoder stops at the end of its stream; leftover input means the data was not exactly one
  // stream.
  if (avail_in != 0) return fail("brotli: trailing bytes");
  return out;
}

std::string_view content_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  // Only the part after the last dot counts: "app.min.js" gives "js". The match is case-sensitive,
  // so "A.PNG" ends up as application/octet-stream, as does a name with no dot.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
  };
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

std::string csp_script_hash(std::span<const std::uint8_t> script) {
  // The single quotes belong to the source expression in a Content-Security-Policy.
  auto digest = crypto::sha256(script);
  return "'sha256-" + base64_encode(digest) + "'";
}

}  // namespace zu::webview
