/*
 * Keeps the built-in app manifests, finds one by id or by a looser name, and judges file names and
 * relative paths. The manifest lookups read one table that is built on first use and not changed
 * afterwards, so spans and pointers into it stay valid. The name tests do not touch the table:
 * manifest_counts_file runs the patterns of the manifest it is given through glob_match_ci, and
 * is_valid_rel_path passes each path component to is_transient_file_name.
 */
#include "zu/sync/engine/apps.hpp"

#include <vector>

#include "zu/unicode.hpp"

namespace zu::sync {
namespace {

const std::vector<AppManifest>& table() {
  static const std::vector<AppManifest> apps = [] {
    std::vector<AppManifest> v;
    AppManifest pass;
    pass.id = "pass";
    pass.dir = "Zu Pass";
    pass.merge = MergeMode::App;
    // This name also matches the transient pattern below, since "*" may stand for nothing. It
    // still counts because manifest_counts_file tries precious first.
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

// The trailing space matters: "zu pass" is cut to "pass", while "zupass" stays whole.
constexpr std::string_view kBrandPrefix = "zu ";

// Full lower case, as a plain string: names and patterns here are no secrets.
std::string lower(std::string_view text) { return std::string(zu::unicode_lower(text).view()); }

}  // namespace

std::span<const AppManifest> known_apps() { return table(); }

const AppManifest* app_manifest_by_id(std::string_view id) {
  for (const AppManifest& app : table())
    if (app.id == id) return &app;
  return nullptr;
}

// Trims and lower-cases the name, then returns a copy of the first app that fits. Ids and aliases
// are compared as written, so they must be lower case in the table. "Sync Test" finds the second
// app through its folder name without the prefix.
std::optional<AppManifest> find_app_manifest(std::string_view name) {
  const std::string key = lower(zu::unicode_trim(name));
  for (const AppManifest& app : table()) {
    if (key == app.id) return app;
    std::string display = lower(app.dir);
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
  const std::string pattern = lower(pattern_in);
  const std::string name = lower(name_in);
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
  // Taking the leftmost hit leaves the most text for later pieces, so no backtracking is needed.
  // Matched text is cut off, so pieces cannot overlap: "ab*ba" refuses "aba".
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    const std::size_t at = remain.find(parts[i]);
    if (at == std::string_view::npos) return false;
    remain.remove_prefix(at + parts[i].size());
  }
  return remain.ends_with(parts.back());
}

// Precious patterns win over transient ones, and a path that matches neither counts. Patterns are
// held against the whole path, and "*" also crosses "/".
bool manifest_counts_file(const AppManifest& manifest, std::string_view path) {
  for (const std::string& p : manifest.precious)
    if (glob_match_ci(p, path)) return true;
  for (const std::string& p : manifest.transient)
    if (glob_match_ci(p, path)) return false;
  return true;
}

bool is_transient_file_name(std::string_view name_in) {
  if (name_in.empty()) return false;
  const std::string name = lower(name_in);
  if (name.starts_with('.') || name.starts_with('~') || name.ends_with('~')) return true;
  for (std::string_view suffix : {".tmp", ".swp", ".part", ".partial", ".crdownload"})
    if (name.ends_with(suffix)) return true;
  return false;
}

// Limits are in bytes, except the 32 components. An empty component fails, which refuses "a//b"
// and "a/". A transient name fails at any depth, so ".x/b" is refused too.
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
      // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
      // control characters.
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
