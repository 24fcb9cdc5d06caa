/*
 * Builds the two manifest texts and writes them below the profile folders of the browsers it
 * finds. The installer first settles the program path, then makes each text once, since it depends
 * only on that path and the built-in ids. It then walks the browser table and picks the base
 * folder, subfolder and text for each row. A failed write is recorded in that browser's result and
 * does not stop the others.
 */
#include "zu/pass/browser/manifests.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "zu/pass/browser/extension_ids.hpp"
#include "zu/utf8.hpp"

namespace zu::pass::browser {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDescription = "Zu Pass \xE2\x80\x94 browser integration (local only)";

struct BrowserRow {
  std::string_view name;
  std::string_view folder;
  bool home_based;  // Firefox: under the home folder
};
// The order here is the order of the results. Folders are relative to the configuration folder, or
// to the home folder where the last field is true.
constexpr BrowserRow kBrowsers[] = {
    {"Chrome", "google-chrome", false},     {"Chromium", "chromium", false},
    {"Edge", "microsoft-edge", false},      {"Brave", "BraveSoftware/Brave-Browser", false},
    {"Vivaldi", "vivaldi", false},          {"Opera", "opera", false},
    {"Firefox", ".mozilla", true},
};

fs::path home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // Without a usable HOME the user database is asked; if that has no entry either, the path is
  // empty.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

fs::path config_folder(const fs::path& home) {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return c;
  return home / ".config";
}

bool is_dir(const fs::path& p) {
  struct stat st{};
  // stat follows symbolic links, so a profile folder that is a link to a folder counts as present.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Declared member order, as the browsers' readers expect the file.
std::string manifest(std::string_view list_key, const json::Value& list, std::string_view program) {
  json::OrderedValue m = json::OrderedValue::object();
  m[std::string(list_key)] = list;
  m["description"] = kDescription;
  m["name"] = kHostName;
  m["path"] = program;
  m["type"] = "stdio";
  return json::write(m);
}

}  // namespace

json::Value host_registration_to_json(const HostRegistration& r) {
  return json::Value{{"browser", r.browser}, {"registered", r.registered}};
}

bool is_chromium_extension_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (c < 'a' || c > 'p') return false;
  return true;
}

std::vector<std::string> allowed_extension_ids() {
  std::vector<std::string> out;
  std::string_view s = kChromiumExtensionIds;
  // Each round skips white space, takes the piece up to the next white space and cuts it off. The
  // built-in text gives two pieces of 32 letters; then only the line feed is left, no start is
  // found and the loop ends. A piece that is not a valid id is dropped without an error.
  while (!s.empty()) {
    auto start = s.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    auto end = s.find_first_of(" \t\r\n\f\v");
    std::string_view piece = s.substr(0, end);
    if (is_chromium_extension_id(piece)) out.emplace_back(piece);
    s.remove_prefix(piece.size());
  }
  return out;
}

std::string first_chromium_extension_id() {
  auto ids = allowed_extension_ids();
  return ids.empty() ? std::string() : ids.front();
}

std::string chromium_host_manifest(std::string_view program) {
  json::Value origins = json::Value::array();
  for (const auto& id : allowed_extension_ids()) origins.push_back("chrome-extension://" + id + "/");
  return manifest("allowed_origins", origins, program);
}

std::string firefox_host_manifest(std::string_view program) {
  return manifest("allowed_extensions", json::Value::array({std::string(kFirefoxAddonId)}), program);
}

std::optional<std::string> host_program_path(const std::optional<fs::path>& executable) {
  // Inside an AppImage the running executable lies in a mount that goes away with the process, so
  // the manifest must name the image file itself.
  if (const char* a = std::getenv("APPIMAGE")) return std::string(a);
  if (!executable) return std::nullopt;
  fs::path launcher = executable->parent_path() / "zupass-browser";
  struct stat st{};
  fs::path chosen = ::stat(launcher.c_str(), &st) == 0 ? launcher : *executable;
  std::string out;
  // A Linux path may hold any bytes, but JSON text must be valid Unicode, so invalid sequences are
  // replaced before the path goes into a manifest.
  append_utf8_repaired(out, chosen.string(), Utf8Repair::EachSubpart);
  return out;
}

std::vector<HostRegistration> install_native_messaging_hosts(std::optional<fs::path> executable) {
  if (!executable) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, executable stays empty, and unless APPIMAGE is set the result is
    // an empty list.
    if (!ec) executable = exe;
  }
  auto program = host_program_path(executable);
  std::vector<HostRegistration> out;
  if (!program) return out;
  const std::string chromium = chromium_host_manifest(*program);
  const std::string firefox = firefox_host_manifest(*program);
  const fs::path home = home_folder();
  const fs::path config = config_folder(home);
  for (const auto& row : kBrowsers) {
    fs::path base = (row.home_based ? home : config) / row.folder;
    // A browser whose folder is absent gets no entry at all; an entry with registered false means
    // that the folder is there but writing failed.
    if (!is_dir(base)) continue;
    fs::path sub = base / (row.home_based ? "native-messaging-hosts" : "NativeMessagingHosts");
    HostRegistration reg{std::string(row.name), false};
    std::error_code ec;
    fs::create_directories(sub, ec);
    if (!ec) {
      std::ofstream f(sub / (std::string(kHostName) + ".json"), std::ios::binary | std::ios::trunc);
      const std::string& text = row.home_based ? firefox : chromium;
      f.write(text.data(), static_cast<std::streamsize>(text.size()));
      // Closing flushes the buffer, so a full disk may show up only here. The stream is tested
      // afterwards for that reason, and the test also covers a failed open.
      f.close();
      reg.registered = static_cast<bool>(f);
    }
    out.push_back(std::move(reg));
  }
  return out;
}

}  // namespace zu::pass::browser
