/*
 * Helpers shared by the command handlers: access to the call's state and runtime, reading of vault
 * file arguments, a record of which paths may be used, and a size-limited file read. Paths enter a
 * process-wide registry through the remember functions, and picked_vault_file_args refuses a call
 * whose path is not there or, if allowed, is not the configured sync folder. Paths are compared as
 * exact text, so a file inside a known folder does not match that folder.
 */
#include "file_command_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "zu/clock.hpp"
#include "zu/fd.hpp"

namespace zu::pass::commands {

std::shared_ptr<AppState> shared_state_of(const CommandCall& call) {
  if (!call.context.state) fatal("AppState not managed");
  return call.context.state;
}

CommandRuntime& command_runtime_of(const CommandCall& call) {
  if (!call.context.runtime) fatal("command runtime missing");
  return *call.context.runtime;
}

// A clock reading below zero, before the epoch, is returned as 0, so callers never get a negative
// time.
std::int64_t wall_clock_ms() { return std::max<std::int64_t>(0, now_ms()); }

namespace {

// A text member, or none for null or absent; another kind is refused.
ArgResult<std::optional<std::string>> member_text(const json::Value* v, std::string_view field, bool required) {
  // With "password": null or no password at all the result is empty, while the same for a required
  // field gives "missing field". An empty string counts as present.
  if (v == nullptr || v->is_null()) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", field));
    return std::optional<std::string>();
  }
  if (!v->is_string()) return std::unexpected(type_mismatch_text(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// One mutex guards both sets. The transparent comparison lets lookups take a string_view without
// building a string. Nothing removes entries, so a path stays accepted until the process ends.
struct Registry {
  std::mutex mu;
  std::set<std::string, std::less<>> paths;
  std::set<std::string, std::less<>> engine_folders;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ArgResult<VaultFileArgs> read_vault_file_args(const CommandCall& call, std::string_view record_name,
                                              bool mode_required) {
  Args args = args_of(call);
  auto record = args.record("args");
  if (!record) return std::unexpected(record.error());
  const json::Value& v = *record;
  // The order matters: array input is matched by position, and found, required and texts all use
  // the same indexes.
  static constexpr std::string_view kFields[] = {"path", "password", "recoveryKey", "mode"};
  // These point into record, which must therefore outlive the loop that reads them.
  const json::Value* found[4] = {nullptr, nullptr, nullptr, nullptr};
  if (v.is_array()) {
    // The array form needs all four places, with null for an omitted one; three elements are
    // refused with "invalid length 3".
    if (v.size() != 4)
      return std::unexpected(
          args.invalid("args", fmt::format("invalid length {}, expected struct {} with 4 elements", v.size(), record_name)));
    for (std::size_t i = 0; i < 4; ++i) found[i] = &v[i];
  } else {
    for (std::size_t i = 0; i < 4; ++i)
      if (auto it = v.find(kFields[i]); it != v.end()) found[i] = &*it;
  }
  VaultFileArgs out;
  const bool required[4] = {true, false, false, mode_required};
  std::optional<std::string> texts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = member_text(found[i], kFields[i], required[i]);
    if (!t) return std::unexpected(args.invalid("args", t.error()));
    texts[i] = std::move(*t);
  }
  // Path is marked as required, so member_text has already refused a missing one and the optional
  // is set here.
  out.path = std::move(*texts[0]);
  if (texts[1]) out.password.emplace(*texts[1]);
  if (texts[2]) out.recovery_key.emplace(*texts[2]);
  out.mode = std::move(texts[3]);
  // Overwrites the plain string copies of the password and recovery key before their memory is
  // released.
  for (auto& t : texts)
    if (t) secure_wipe(t->data(), t->size());
  return out;
}

std::optional<VaultFileArgs> picked_vault_file_args(const CommandCall& call, std::string_view record_name,
                                                    bool mode_required, bool known_folders) {
  auto read = read_vault_file_args(call, record_name, mode_required);
  if (!read) {
    call.reply.reject(read.error());
    return std::nullopt;
  }
  // With known_folders false only a picked path passes; with true the sync folder and the folders
  // named by the engine pass as well.
  if (known_folders ? !was_picked_or_known(call, read->path) : !was_picked(read->path)) {
    read->wipe();
    call.reply.reject(kNotPickedText);
    return std::nullopt;
  }
  return std::move(*read);
}

void remember_picked_path(const std::string& path) {
  std::lock_guard lock(registry().mu);
  registry().paths.insert(path);
}

bool was_picked(std::string_view path) {
  std::lock_guard lock(registry().mu);
  return registry().paths.contains(path);
}

void remember_engine_folder(const std::string& path) {
  std::lock_guard lock(registry().mu);
  registry().engine_folders.insert(path);
}

// The settings lock is released before the registry lock is taken, so the two are never held
// together and no lock order arises.
bool is_known_folder(AppState& app, std::string_view path) {
  {
    std::lock_guard lock(app.settings_mutex);
    if (app.settings.sync_folder && *app.settings.sync_folder == path) return true;
  }
  std::lock_guard lock(registry().mu);
  return registry().engine_folders.contains(path);
}

bool was_picked_or_known(const CommandCall& call, std::string_view path) {
  return was_picked(path) || is_known_folder(state_of(call), path);
}

// Returns nothing for a file that cannot be opened, is not regular, fails while being read or
// exceeds max_bytes; a file of exactly max_bytes is accepted.
std::optional<SecretString> read_whole_file(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd = open_fd(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  SecretString out;
  // The extra byte lets the end be seen without growing: a 100-byte file gets 101 bytes, and the
  // second read returns 0. With a limit of 1000, a 1500-byte file fills 1001 bytes and is refused.
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > max_bytes) return std::nullopt;
      // Reached when the file turns out longer than fstat reported. The size doubles but stops at
      // one byte over the limit, which is enough to detect an oversized file.
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return std::nullopt;
  out.resize(used);
  return out;
}

}  // namespace zu::pass::commands
