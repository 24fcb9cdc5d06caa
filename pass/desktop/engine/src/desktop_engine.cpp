/*
 * Answers the front end's questions about the sync engine and carries out its panel and pairing
 * commands by sending requests to the engine and reshaping the replies. Local helpers read the
 * environment, the install kind and the disk to tell whether an engine is shipped and managed
 * here. The state view asks hello first and goes on to app.status once that succeeds; starting a
 * pairing registers the app first. Optional reply fields are read through a helper that turns
 * absent ones into null, and failed commands come back as short texts.
 */
#include "zu/pass/engine/desktop_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "probe.hpp"
#include "zu/pass/engine/install_kind.hpp"
#include "zu/pass/engine_install.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using detail::exists_following;
using json::Value;
using namespace std::chrono_literals;

// hello decides whether the engine counts as running, so its wait is the shortest: a silent engine
// holds up the polled state view for 5 s, not 30.
constexpr std::chrono::seconds kHelloWait{5};
constexpr std::chrono::seconds kRequestWait{30};
constexpr std::chrono::seconds kJoinWait{90};

// The match is exact: unset, empty, "true" and "10" all leave the switch off.
bool auto_switch_on() {
  const char* v = std::getenv("ZUPASS_ENGINE_AUTO");
  return v && utf8_valid(v) && std::strcmp(v, "1") == 0;
}


// Also takes a value that is no object and gives null for it, so callers can look into a missing
// record without checking it first.
Value copy_or_null(const Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Value(nullptr) : *it;
}

std::string trim_separators(std::string s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// canonical resolves symbolic links but needs the folder to exist. The error_code overload reports
// a missing one instead of throwing, and the trimmed text is used then, so "/x/sync/" becomes
// "/x/sync".
std::string folder_form(const std::string& text) {
  std::error_code ec;
  auto canon = fs::canonical(fs::path(text), ec);
  if (!ec) return canon.string();
  return trim_separators(text);
}

// Components with empty and "." ones left out, as a path iterator sees them.
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& part : fs::path(text)) {
    const auto s = part.string();
    // "/a//b/./c/" gives "/", "a", "b" and "c"; ".." is kept, since dropping it would name another
    // folder.
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::string engine_error_full(const EngineClientError& e) { return e.text(); }

std::string engine_error_short(const EngineClientError& e) {
  return e.kind == EngineClientError::Kind::Io ? std::string("io") : e.text();
}

// Presence alone counts: ZUPASS_DATA_DIR set to an empty text still leaves the decision to the
// switch.
bool engine_auto_enabled() {
  if (std::getenv("ZUPASS_DATA_DIR") == nullptr) return true;
  return auto_switch_on();
}

bool engine_comes_with_package() {
  // Returns before install_kind_once, whose first call may read files and run the rpm tool.
  if (std::getenv("ZUPASS_DATA_DIR") != nullptr) return auto_switch_on();
  auto kind = install_kind_once();
  return kind && (*kind == "deb" || *kind == "rpm" || *kind == "nsis");
}

std::optional<fs::path> find_shipped_engine_near(const std::optional<fs::path>& exe) {
  if (const char* b = std::getenv("ZUPASS_SYNC_BUNDLE")) {
    fs::path p(b);
    if (exists_following(p)) return p;
    return std::nullopt;
  }
  if (!exe) return std::nullopt;
  const fs::path dir = exe->parent_path();
  // A bare program name has no parent; going on would search ../lib relative to the working
  // directory.
  if (dir.empty()) return std::nullopt;
  // For /usr/bin/zupass this is /usr/bin/../lib, so the first candidate is zupass/zu-sync in
  // /usr/lib.
  const fs::path lib = dir / ".." / "lib";
  for (const char* rel : {"zupass/zu-sync", "Zu Pass/zu-sync"}) {
    fs::path p = lib / rel;
    if (exists_following(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_shipped_engine() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return find_shipped_engine_near(ec ? std::nullopt : std::optional<fs::path>(exe));
}

EngineResult<std::string> register_app_with_engine() {
  auto r = engine_request("app.register", Value{{"app", "pass"}}, kRequestWait);
  if (!r) return std::unexpected(engine_error_full(r.error()));
  auto it = r->find("path");
  if (it == r->end() || !it->is_string()) return std::unexpected(std::string("no_path"));
  return it->get<std::string>();
}

bool same_folder(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  const auto x = folder_form(*a), y = folder_form(*b);
  // The second comparison matters for folders that do not exist: "/x/a/./b" and "/x/a//b" differ
  // as text but have the same components.
  return x == y || components(x) == components(y);
}

Value engine_device_view(const Value& entry) {
  Value out = Value::object();
  // Copies a fixed set of nine keys, renaming last_seen and proposed_revoke; anything else in the
  // entry is left out, and absent ones appear as null.
  for (auto [key, from] : {std::pair{"id", "id"}, {"name", "name"}, {"platform", "platform"}, {"trusted", "trusted"},
                           {"this", "this"}, {"online", "online"}, {"route", "route"}, {"lastSeen", "last_seen"},
                           {"proposedRevoke", "proposed_revoke"}})
    out[key] = copy_or_null(entry, from);
  return out;
}

Value engine_state_body(const std::optional<std::string>& sync_folder) {
  Value st = Value::object();
  const auto installed = find_installed_engine();
  st["installed"] = installed.has_value();
  st["kind"] = installed ? Value(installed->kind == EngineKind::User ? "user" : "system") : Value(nullptr);
  st["bundle"] = find_shipped_engine().has_value();
  st["autoInstall"] = engine_comes_with_package();
  st["os"] = "linux";
  auto hello = engine_request("hello", Value::object(), kHelloWait);
  if (!hello) {
    st["running"] = false;
    return st;
  }
  auto status = engine_request("app.status", Value{{"app", "pass"}}, kRequestWait);
  // A failed app.status is not fatal: record becomes null, the folder keys follow as null, and
  // using and vaultInFolder turn false while running stays true.
  const Value record = status ? copy_or_null(*status, "folder") : Value(nullptr);
  std::optional<std::string> folder;
  if (record.is_object() && record.contains("path") && record["path"].is_string())
    folder = record["path"].get<std::string>();
  st["running"] = true;
  st["version"] = copy_or_null(*hello, "version");
  st["name"] = copy_or_null(*hello, "name");
  st["paired"] = copy_or_null(*hello, "paired");
  Value devices = Value::array();
  if (auto it = hello->find("devices"); it != hello->end() && it->is_array())
    for (const auto& d : *it) devices.push_back(engine_device_view(d));
  st["devices"] = std::move(devices);
  st["folder"] = folder ? Value(*folder) : Value(nullptr);
  st["folderEnabled"] = copy_or_null(record, "enabled");
  st["confirmed"] = copy_or_null(record, "confirmed");
  st["files"] = copy_or_null(record, "files");
  st["peers"] = copy_or_null(record, "peers");
  st["held"] = copy_or_null(record, "held");
  // enabled must be exactly true; null or a text does not pass. folder is tested first, so neither
  // this line nor the next reads it when it is empty.
  st["using"] = folder && copy_or_null(record, "enabled") == Value(true) && same_folder(folder, sync_folder);
  st["vaultInFolder"] = folder && exists_following(fs::path(*folder) / std::string(kSyncedVaultName));
  st["update"] = copy_or_null(*hello, "update");
  st["updateRemote"] = is_remote_session();
  return st;
}

EngineResult<void> engine_install_body() {
  // The shipped copy goes first even when an engine is already installed; starting the installed
  // one is the fallback when none is shipped.
  if (auto shipped = find_shipped_engine()) {
    if (auto r = install_engine_service(*shipped); !r) return std::unexpected(engine_error_full(r.error()));
    return {};
  }
  if (find_installed_engine()) {
    if (auto r = start_engine(kEngineStartTimeout); !r) return std::unexpected(engine_error_full(r.error()));
    return {};
  }
  return std::unexpected(std::string("no_bundle"));
}

EngineResult<> engine_pair_start_body(std::optional<bool> fresh, const std::optional<std::string>& hint) {
  // A failed registration ends the pairing before pair.start is sent; the folder it returns is not
  // needed here.
  if (auto reg = register_app_with_engine(); !reg) return std::unexpected(reg.error());
  Value params{{"fresh", fresh.value_or(false)}, {"qr", true}, {"app", "pass"}};
  if (hint) params["hint"] = *hint;
  auto r = engine_request("pair.start", params, kRequestWait);
  if (!r) return std::unexpected(engine_error_full(r.error()));
  Value code = Value::object();
  for (auto [key, from] : {std::pair{"code", "code"}, {"link", "link"}, {"qr", "qr_svg"}, {"expires", "expires_secs"},
                           {"name", "name"}})
    code[key] = copy_or_null(*r, from);
  return code;
}

EngineResult<> engine_pair_join_body(const std::string& code) {
  auto r = engine_request("pair.join", Value{{"input", code}}, kJoinWait);
  if (!r) return std::unexpected(engine_error_short(r.error()));
  return std::move(*r);
}

EngineResult<> engine_pair_status_body() {
  auto r = engine_request("pair.status", Value::object(), kRequestWait);
  if (!r) return std::unexpected(engine_error_full(r.error()));
  return std::move(*r);
}

EngineResult<void> engine_pair_cancel_body() {
  auto r = engine_request("pair.cancel", Value::object(), kRequestWait);
  if (!r) return std::unexpected(engine_error_full(r.error()));
  return {};
}

EngineResult<> engine_remove_device_body(const std::string& device) {
  auto r = engine_request("device.remove", Value{{"device", device}}, kRequestWait);
  if (!r) return std::unexpected(engine_error_short(r.error()));
  return std::move(*r);
}

std::optional<ReadyEnginePackage> ready_engine_update_package() {
  auto hello = engine_request("hello", Value::object(), kHelloWait);
  if (!hello) return std::nullopt;
  const Value update = copy_or_null(*hello, "update");
  if (copy_or_null(update, "state") != Value("ready") || copy_or_null(update, "needs_admin") != Value(true))
    return std::nullopt;
  const Value path = copy_or_null(update, "path");
  const Value version = copy_or_null(update, "version");
  if (!path.is_string() || !version.is_string()) return std::nullopt;
  // The path comes from a socket peer: only a plain file of ours, directly in
  // the engine's own download folder, is ever handed to the package tool.
  const fs::path p(path.get<std::string>());
  struct stat st{};
  // lstat looks at the link itself, so a symbolic link fails S_ISREG here, whereas stat would
  // follow it.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::error_code ec1, ec2;
  const auto canon = fs::canonical(p, ec1);
  const auto folder = fs::canonical(engine_home() / "updates", ec2);
  // Comparing resolved paths also covers links in the parent folders: updates/a.deb passes,
  // updates/sub/a.deb does not.
  if (ec1 || ec2 || canon.parent_path() != folder) return std::nullopt;
  return ReadyEnginePackage{canon, version.get<std::string>()};
}

}  // namespace zu::pass
