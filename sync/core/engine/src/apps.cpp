#include "zu/sync/engine/apps.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace zu::sync {
namespace {

const std::vector<AppManifest>& table() {
  static const std::vector<AppManifest> apps = [] {
    std::vector<AppManifest> v;
    AppManifest pass;
    pass.id = "pass";
    pass.dir = "Zu Pass";
    pass.merge = MergeMode::App;
    pass.precious = {"zupass-vault.zupass"};
    pass.transient = {"zupass-vault*.zupass"};
    pass.hidden = false;
    pass.aliases = {"zupass", "zupass-vault", "com.veltrano.pass", "com.veltrano.app.pass"};
    v.push_back(std::move(pass));
    AppManifest test;
    test.id = "test";
    test.dir = "Zu Sync Test";
    test.merge = MergeMode::Copies;
    test.hidden = true;
    test.aliases = {"zusync-test"};
    v.push_back(std::move(test));
    return v;
  }();
  return apps;
}

constexpr std::string_view kBrandPrefix = "zu ";

std::u16string to_utf16(std::string_view s) {
  std::u16string out(s.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string to_utf8(const std::u16string& s) {
  std::string out(s.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, s.data(),
                     static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::u16string in = to_utf16(text);
  // Full mapping can grow a string; retry once with the size ICU asks for.
  std::u16string out(in.size() + 8, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(),
                           static_cast<int32_t>(in.size()), "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n) + 1, u'\0');
    err = U_ZERO_ERROR;
    n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(),
                     static_cast<int32_t>(in.size()), "", &err);
  }
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return to_utf8(out);
}

std::string unicode_trim(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::span<const AppManifest> known_apps() { return table(); }

std::optional<AppManifest> find_app_manifest(std::string_view name) {
  const std::string key = unicode_lower(unicode_trim(name));
  for (const AppManifest& app : table()) {
    if (key == app.id) return app;
    std::string display = unicode_lower(app.dir);
    if (key == display) return app;
    std::string_view stripped = display;
    while (stripped.starts_with(kBrandPrefix)) stripped.remove_prefix(kBrandPrefix.size());
    if (key == stripped) return app;
    for (const std::string& alias : app.aliases)
      if (key == alias) return app;
  }
  return std::nullopt;
}

bool glob_match_ci(std::string_view pattern_in, std::string_view name_in) {
  const std::string pattern = unicode_lower(pattern_in);
  const std::string name = unicode_lower(name_in);
  std::vector<std::string_view> parts;
  std::string_view rest = pattern;
  for (;;) {
    const std::size_t star = rest.find('*');
    if (star == std::string_view::npos) {
      parts.push_back(rest);
      break;
    }
    parts.push_back(rest.substr(0, star));
    rest.remove_prefix(star + 1);
  }
  if (parts.size() == 1) return name == parts[0];
  std::string_view remain = name;
  if (!remain.starts_with(parts.front())) return false;
  remain.remove_prefix(parts.front().size());
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    const std::size_t at = remain.find(parts[i]);
    if (at == std::string_view::npos) return false;
    remain.remove_prefix(at + parts[i].size());
  }
  return remain.ends_with(parts.back());
}

bool manifest_counts_file(const AppManifest& manifest, std::string_view path) {
  for (const std::string& p : manifest.precious)
    if (glob_match_ci(p, path)) return true;
  for (const std::string& p : manifest.transient)
    if (glob_match_ci(p, path)) return false;
  return true;
}

bool is_transient_file_name(std::string_view name_in) {
  if (name_in.empty()) return false;
  const std::string name = unicode_lower(name_in);
  if (name.starts_with('.') || name.starts_with('~') || name.ends_with('~')) return true;
  for (std::string_view suffix : {".tmp", ".swp", ".part", ".partial", ".crdownload"})
    if (name.ends_with(suffix)) return true;
  return false;
}

bool is_valid_rel_path(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
  std::size_t components = 0;
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    if (++components > 32) return false;
    if (comp.empty() || comp.size() > 255 || comp == "." || comp == "..") return false;
    if (is_transient_file_name(comp)) return false;
    for (std::size_t i = 0; i < comp.size(); ++i) {
      const auto c = static_cast<unsigned char>(comp[i]);
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
      // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
      if (c == 0xC2 && i + 1 < comp.size()) {
        const auto d = static_cast<unsigned char>(comp[i + 1]);
        if (d >= 0x80 && d <= 0x9F) return false;
      }
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace zu::sync
