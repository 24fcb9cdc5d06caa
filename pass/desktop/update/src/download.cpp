/*
 * Turns the last verified payload into a checked package on disk and clears out old ones. The
 * download picks this run's kind, derives a local name from its URL, and fetches only when no file
 * of that name already matches the signed size and digest. It then prunes with that name as the
 * one to keep, and publishes Ready. It works on copies of the updater's payload and state, so a
 * check that replaces either meanwhile does not alter a running download.
 */
#include "zu/pass/update/download.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "zu/clock.hpp"
#include "zu/os_error.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/update/feed.hpp"
#include "zu/update/http.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {

namespace fs = std::filesystem;

namespace {

// Whether the name ends with the lower-case suffix, ASCII case ignored.
bool ends_with_folded(std::string_view name, std::string_view suffix) {
  // Without this, a name shorter than the suffix would make the subtraction below wrap around and
  // substr throw.
  if (name.size() < suffix.size()) return false;
  const auto tail = name.substr(name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char c, char s) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == s;
  });
}

bool is_package_name(std::string_view name) {
  for (const std::string_view end : {".deb", ".rpm", ".appimage", "-setup.exe", ".part"})
    if (ends_with_folded(name, end)) return true;
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The run of digits and of dots followed by a digit that starts at `at`.
std::size_t version_run(std::string_view name, std::size_t at) {
  // A dot counts only when a digit follows, so "0.2.13.deb" gives "0.2.13" and leaves ".deb" out.
  std::size_t i = at;
  while (i < name.size() && (is_digit(name[i]) || (name[i] == '.' && i + 1 < name.size() && is_digit(name[i + 1]))))
    ++i;
  return i;
}

std::string path_text(const fs::path& p) {
  std::string text;
  // File names on Linux are arbitrary bytes, while the Ready state carries the path as text, so
  // invalid UTF-8 is repaired here.
  append_utf8_repaired(text, p.native(), Utf8Repair::EachSubpart);
  return text;
}

}  // namespace

std::string package_file_name(std::string_view url) {
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  if (const auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  std::string name;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // isalnum depends on the locale; the second test keeps bytes above ASCII out whatever it says.
    if (std::isalnum(c) != 0 && c < 0x80) {
      name.push_back(ch);
    } else if (c == '.' || c == '-' || c == '_') {
      // For example, ".../zu%20pass.deb?x=1" becomes "zu_20pass.deb", and the two bytes C3 B1 of
      // "ñ" become a single "_".
      name.push_back(ch);
    } else if (c < 0x80 || c >= 0xC0) {
      name.push_back('_');  // one "_" per character: continuation bytes add none
    }
  }
  return name;
}

bool verify_update_package(const fs::path& path, std::uint64_t size, std::string_view sha256) {
  return update::package_matches(path, update::SignedPackage{size, std::string(sha256)});
}

std::optional<std::string> version_in_package_name(std::string_view name) {
  for (std::size_t at = 0; at < name.size(); ++at) {
    // A version starts the name or follows "-" or "_", so the 64 of "amd64" is never tried.
    if (!is_digit(name[at]) || (at > 0 && name[at - 1] != '-' && name[at - 1] != '_')) continue;
    const std::size_t end = version_run(name, at);
    const auto run = name.substr(at, end - at);
    if (std::count(run.begin(), run.end(), '.') != 2) continue;
    std::string version(run);
    // In "zupass_0.2.13-rc.1_amd64.deb" the run ends before "-rc.", end + 4 is the "1", and
    // "-rc.1" is appended. Any other suffix is dropped, so "0.2.13-beta.1" yields "0.2.13".
    if (name.substr(end).starts_with("-rc.") && end + 4 < name.size() && is_digit(name[end + 4])) {
      std::size_t d = end + 4;
      while (d < name.size() && is_digit(name[d])) ++d;
      version.append(name.substr(end, d - end));
    }
    return version;
  }
  return std::nullopt;
}

std::vector<std::string> prune_update_packages(const fs::path& dir, const std::optional<std::string>& keep,
                                               const std::optional<std::string>& running) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist yet or cannot be read means nothing to prune, not an error.
  if (ec) return removed;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_package_name(name) || (keep && name == *keep)) continue;
    std::error_code sec;
    if (!fs::is_regular_file(entry.path(), sec) || sec) continue;
    // With a name to keep, every other package goes, even a newer one. Without it, only a version
    // above the running one is spared; a name with no version, or an unknown running version,
    // means removal.
    if (!keep) {
      const auto version = version_in_package_name(name);
      if (version && running && compare_versions(*version, *running) == std::strong_ordering::greater) continue;
    }
    if (fs::remove(entry.path(), sec) && !sec) removed.push_back(name);
  }
  if (!removed.empty()) {
    std::string names;
    for (const auto& n : removed) names += (names.empty() ? "" : ", ") + n;
    log_info("actualización: borrados " + std::to_string(removed.size()) + " paquetes viejos (" + names + ")");
  }
  return removed;
}

Result<fs::path> download_update_package(Updater& updater) {
  auto payload = updater.payload_copy();
  if (!payload) return fail("primero buscar");
  std::optional<std::string> notes;
  // Notes are taken now because the first progress report replaces Available with Downloading,
  // which has no notes. Started from any other state, Ready carries none.
  if (const auto state = updater.state_copy(); const auto* available = std::get_if<UpdateAvailable>(&state))
    notes = available->notes;
  const auto kind = pick_update_download(updater, *payload);
  if (!kind) return fail("sin paquete para este equipo");
  const auto signed_it = payload->downloads.find(*kind);
  if (signed_it == payload->downloads.end()) return fail("sin paquete");
  const auto url_it = payload->urls.find(*kind);
  if (url_it == payload->urls.end()) return fail("sin URL");
  const auto& signed_package = signed_it->second;

  // Two downloads of one package would truncate each other's file: one at a time.
  std::lock_guard one_at_a_time(updater.download_mutex);
  const fs::path dir = updater.data_dir / "updates";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(errno_error("crear " + dir.string(), ec.value()));
  const std::string name = package_file_name(url_it->second);
  // "." and ".." would point at the folder itself or its parent; other names hold no slash, so the
  // path stays inside the folder.
  if (name.empty() || name == "." || name == "..") return fail("sin paquete");
  const fs::path path = dir / name;
  if (!update::package_matches(path, signed_package)) {
    update::HttpGet get;
    get.url = url_it->second;
    get.timeout = std::chrono::seconds(1800);
    get.user_agent = std::string(kDesktopUserAgent);
    std::int64_t last_report = monotonic_ms();
    const std::string version = payload->version;
    ZU_TRY(update::download_package(get, dir, name, signed_package, [&](std::uint64_t done) {
      const std::int64_t now = monotonic_ms();
      // The clock starts before the transfer, so one that finishes within 300 ms goes straight to
      // Ready with no Downloading state.
      if (now - last_report <= 300) return;
      last_report = now;
      set_update_state(updater, UpdateDownloading{version, done, signed_package.size});
    }));
    // What is Ready is the file on disk, not the stream that was hashed.
    if (!update::package_matches(path, signed_package)) return fail("el paquete no coincide con lo firmado");
  }
  // Runs only once the new package is verified, so a failed download removes no older one, and
  // under the download lock, so no other download of this updater is writing here.
  prune_update_packages(dir, name, std::nullopt);
  // The listener runs with the download lock still held, so it must not start a download on this
  // same thread: the mutex is not recursive.
  set_update_state(updater, UpdateReady{payload->version, path_text(path), notes, payload->important});
  return path;
}

}  // namespace zu::pass
