/*
 * Gets the sync engine onto this machine and answering on its socket: copies the binary, registers
 * it with the systemd user manager or as a desktop autostart entry, and starts, restarts or
 * upgrades it. ensure_engine decides at the top: it asks for a live engine first and turns to
 * start_engine or install_engine_service when none answers. Starting and restarting count as done
 * when a hello reply arrives, not when systemctl or a spawn succeeds. The binary is put in place
 * before the unit or entry that names it, and before the restart that should pick it up.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "zu/pass/process.hpp"
#include "zu/fd.hpp"
#include "zu/files.hpp"
#include <fmt/format.h>
#include "zu/os_error.hpp"
#include "zu/pass/engine_install.hpp"

namespace zu::pass {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kHelloTimeout{5};
constexpr std::chrono::seconds kSystemdGrace{3};
constexpr std::chrono::seconds kStopWait{10};
constexpr std::chrono::milliseconds kPollInterval{200};
// Far above any engine build; only a guard against reading a runaway file.
constexpr std::size_t kMaxEngineBytes = std::size_t{1} << 30;
constexpr const char* kUnitName = "zu-sync.service";

std::unexpected<EngineClientError> io_fail(std::string text) {
  return std::unexpected(EngineClientError::io(std::move(text)));
}

ClientResult<> make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_fail(ec.message());
  return {};
}

// The installer's files through the shared atomic writer: a crash leaves the
// old file or the new one.
ClientResult<> write_config_file(const fs::path& path, std::string_view text) {
  ZU_TRY(make_folders(path.parent_path()));
  AtomicWriteOptions opts;
  opts.mode = 0644;
  if (auto st = write_file_atomic(path, text, opts); !st) return io_fail(st.error().text());
  return {};
}

// Inside a quoted Exec argument `"`, '`', '$' and '\' take a backslash, and a
// '%' is doubled; the string-value rules then apply to the whole line, so
// every backslash is written twice and line breaks as escapes.
std::string desktop_exec_quoted(std::string_view path) {
  // Two passes, one for each layer of escaping. The path /a$b% first becomes /a\$b%% and then,
  // with its backslash doubled, "/a\\$b%%" between the quotes.
  std::string arg;
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
    if (c == '%') arg.push_back('%');
    arg.push_back(c);
  }
  std::string value = "\"";
  for (const char c : arg) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value.push_back(c);
    }
  }
  value.push_back('"');
  return value;
}

// Follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// examined for another reason.
bool exists_following(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

ClientResult<json::Value> hello_once() { return engine_request("hello", json::Value::object(), kHelloTimeout); }

std::optional<std::string> member_text(const json::Value& v, std::string_view name) {
  const auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ClientResult<> start_directly(const InstalledEngine& engine) {
  const fs::path home = engine_home();
  ZU_TRY(make_folders(home));
  // Append mode keeps the output of earlier runs and stops the two streams from overwriting each
  // other. This descriptor closes on return; the child writes through its own duplicates.
  UniqueFd log = open_fd((home / "zu-sync.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!log) return io_fail(os_error_text(errno));
  detail::SpawnSpec spec{{engine.path.string(), "serve"}};
  spec.stdout_fd = log.get();
  spec.stderr_fd = log.get();
  // In a group of its own the engine does not receive the signals a terminal sends to the client's
  // group, such as the one for Ctrl-C.
  spec.new_group = true;
  auto pid = detail::spawn(spec);
  if (!pid) return io_fail(pid.error().text());
  // Reaped when it ends, so a directly started engine never lingers as a zombie.
  std::thread([p = *pid] { detail::wait_child(p); }).detach();
  return {};
}

// The pid of a hello reply that may be signalled: positive and the very
// process that served the connection.
std::optional<pid_t> signalable_pid(const EngineReply& reply) {
  const auto it = reply.value.find("pid");
  if (it == reply.value.end() || !it->is_number_integer()) return std::nullopt;
  const auto pid = json::get_i64(*it);
  // The peer pid comes from the kernel and not from the reply, so a reply naming some other
  // process yields nothing. Zero and negative numbers are refused because kill would take them as
  // process groups.
  if (!pid || *pid <= 0 || *pid != reply.peer_pid) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::string debug_string_literal(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// systemd expands %h to the user's home, which keeps the text the same for every user and lets the
// installer compare it byte for byte with the file on disk. The path in ExecStart has to stay in
// step with user_engine_path.
std::string engine_unit_text() {
  return "[Unit]\n"
         "Description=Zu Sync \xE2\x80\x94 keeps the folders of your Zu apps the same on all your devices\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=%h/.local/bin/zu-sync serve\n"
         "Restart=on-failure\n"
         "RestartSec=3\n"
         "Environment=ZUSYNC_LOG=info\n"
         "NoNewPrivileges=yes\n"
         "TimeoutStopSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string engine_autostart_text(const fs::path& engine) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zu Sync\n"
         "Comment=Keeps the folders of your Zu apps the same on all your devices\n"
         "Exec=" +
         desktop_exec_quoted(engine.native()) +
         " serve\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n"
         "X-KDE-autostart-phase=2\n";
}

fs::path engine_unit_path() { return user_config_dir() / "systemd/user" / kUnitName; }
fs::path engine_autostart_path() { return user_config_dir() / "autostart/zu-sync.desktop"; }

ClientResult<> copy_engine_binary(const fs::path& source, const fs::path& target) {
  const fs::path parent = target.parent_path();
  // A bare file name has no parent folder and is refused before anything is created.
  if (parent.empty()) return io_fail("dst");
  ZU_TRY(make_folders(parent));
  auto bytes = read_file(source, kMaxEngineBytes);
  if (!bytes) return io_fail(bytes.error().text());
  AtomicWriteOptions opts;
  opts.mode = 0755;
  // The temporary file sits beside the target, so moving it into place stays within one file
  // system.
  opts.temp = parent / ".zu-sync.new";
  if (auto st = write_file_atomic(target, *bytes, opts); !st) return io_fail(st.error().text());
  return {};
}

ClientResult<> install_engine_service(const fs::path& engine) {
  if (!exists_following(engine)) return std::unexpected(EngineClientError::engine("no_bundle", engine.string()));
  // The user's copy is looked up first, so System here means there is no such copy. Adding one
  // would hide the packaged engine from then on; it is only started instead.
  if (auto installed = find_installed_engine(); installed && installed->kind == EngineKind::System)
    return start_engine(kEngineStartTimeout);
  ZU_TRY(copy_engine_binary(engine, user_engine_path()));
  // Used as a probe: it changes nothing and succeeds only when a user manager answers.
  if (systemctl_user({"show-environment"})) {
    const fs::path unit = engine_unit_path();
    ZU_TRY(make_folders(unit.parent_path()));
    const std::string text = engine_unit_text();
    // Left alone when it already says exactly this, so its time stays as it was.
    auto current = read_file(unit, 1 << 20);
    if (!current || *current != text) ZU_TRY(write_config_file(unit, text));
    // The manager works from the units it has loaded, so it must reread them before the start
    // below. The result is not checked, since start_engine judges the outcome.
    systemctl_user({"daemon-reload"});
    return start_engine(kEngineStartTimeout);
  }
  // The entry takes effect at a later login; the call after it brings the engine up now.
  ZU_TRY(write_config_file(engine_autostart_path(), engine_autostart_text(user_engine_path())));
  return start_engine(kEngineStartTimeout);
}

ClientResult<> start_engine(std::chrono::milliseconds timeout) {
  if (hello_once()) return {};
  const auto engine = find_installed_engine();
  if (!engine) return std::unexpected(EngineClientError::engine("not_installed"));
  // A user copy without a unit file has nothing for systemctl to enable, so it is spawned
  // directly. A packaged engine goes to systemctl first.
  bool direct = engine->kind == EngineKind::User && !exists_following(engine_unit_path());
  if (!direct) {
    if (systemctl_user({"enable", "--now", kUnitName})) {
      // Enabling with --now does nothing to a unit that is already active, so one that runs
      // without answering gets a restart after the grace time.
      if (!engine_hello(kSystemdGrace)) systemctl_user({"restart", kUnitName});
    } else {
      direct = true;
    }
  }
  if (direct) ZU_TRY(start_directly(*engine));
  // This wait starts afresh, so the grace time above comes on top of the caller's time-out.
  if (engine_hello(timeout)) return {};
  return io_fail("the engine did not start");
}

ClientResult<> restart_engine(std::chrono::milliseconds timeout) {
  // The full reply is needed here and not just its value, because signalable_pid compares the
  // reported pid with the one the kernel gives.
  auto hello = engine_call(json::Value{{"action", "hello"}}, kHelloTimeout);
  if (!hello) return start_engine(timeout);
  // An engine under systemd is stopped and started by its manager. If systemctl fails, control
  // falls through to the signal below.
  if (member_text(hello->value, "supervisor") == "systemd" && systemctl_user({"restart", kUnitName})) {
    if (engine_hello(timeout)) return {};
    return io_fail("restart");
  }
  if (const auto pid = signalable_pid(*hello)) {
    ::kill(*pid, SIGTERM);
    // The old engine has to fall silent first, since start_engine returns at once while any engine
    // still answers.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (hello_once() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
  }
  return start_engine(timeout);
}

std::string EnsureOutcome::debug_text() const {
  switch (kind) {
    case Kind::Running:
      return "Running(" + debug_string_literal(payload) + ")";
    case Kind::Started:
      return "Started";
    case Kind::Installed:
      return "Installed";
    case Kind::Upgraded:
      return "Upgraded(" + debug_string_literal(payload) + ")";
    case Kind::Missing:
      return "Missing";
    case Kind::Failed:
      return "Failed(" + debug_string_literal(payload) + ")";
  }
  // A kind without a case above reads as Missing.
  return "Missing";
}

// The outcome's payload depends on its kind: the running version, the version upgraded to, or the
// error text. Starting an engine that is already installed does not need allow_install; copying
// one does.
EnsureOutcome ensure_engine(const std::optional<fs::path>& shipped, bool allow_install) {
  using K = EnsureOutcome::Kind;
  const auto failed = [](const EngineClientError& e) { return EnsureOutcome{K::Failed, e.text()}; };
  if (auto hello = hello_once()) {
    // A reply without a version counts as "0", so a shipped 0.2.0 is newer than it.
    const std::string running = member_text(*hello, "version").value_or("0");
    const auto installed = find_installed_engine();
    // The cheap conditions come before engine_binary_version, which may have to run the shipped
    // file. Both the file on disk and the running engine must be user installs, so a packaged
    // engine is not replaced.
    if (shipped && installed && installed->kind == EngineKind::User && exists_following(*shipped) &&
        allow_install && member_text(*hello, "install_kind") == "user") {
      const auto version = engine_binary_version(*shipped);
      // Strictly newer only: shipped 0.2.10 replaces a running 0.2.9, while an equal, older or
      // unreadable version leaves the engine alone.
      if (version && compare_engine_versions(*version, running) == std::strong_ordering::greater) {
        if (auto st = copy_engine_binary(*shipped, user_engine_path()); !st) return failed(st.error());
        if (auto st = restart_engine(kEngineStartTimeout); !st) return failed(st.error());
        return {K::Upgraded, *version};
      }
    }
    return {K::Running, running};
  }
  if (find_installed_engine()) {
    if (auto st = start_engine(kEngineStartTimeout); !st) return failed(st.error());
    return {K::Started, {}};
  }
  if (shipped && allow_install && exists_following(*shipped)) {
    if (auto st = install_engine_service(*shipped); !st) return failed(st.error());
    return {K::Installed, {}};
  }
  return {K::Missing, {}};
}

}  // namespace zu::pass
