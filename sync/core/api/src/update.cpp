/*
 * Keeps the engine updater's state, decides whether updates are on and which feed they use, and
 * tells the state as JSON and as log text. make_engine_updater fixes the feed and the starting
 * state, while engine_update_status asks updates_enabled again on each call, so its "auto" can
 * change while the stored state stays as it was. Two write-once slots let other code plug in a
 * status hook and a check hook, which readers then reach without a lock.
 */
#include "zu/sync/api/update.hpp"

#include <atomic>
#include <cstdlib>
#include <type_traits>

#include "zu/sync/store/config.hpp"
#include "zu/url.hpp"
#include "zu/utf8.hpp"

namespace zu::sync {

// Returns a copy, so callers can inspect the state without holding state_mu while another thread
// replaces it.
EngineUpdateState get_engine_update_state(const EngineUpdater& updater) {
  std::lock_guard lock(updater.state_mu);
  return updater.state;
}

void set_engine_update_state(EngineUpdater& updater, EngineUpdateState state) {
  std::lock_guard lock(updater.state_mu);
  updater.state = std::move(state);
}

namespace {

// Escapes what would end the quoted text or break the log line; other bytes pass through
// unchanged. The text a"b comes out as "a\"b".
std::string log_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string update_state_log_text(const EngineUpdateState& state) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        // Each state type needs a branch in this chain: one without would run off the end of a
        // function that must return a string.
        if constexpr (std::is_same_v<S, EngineUpdateState::Idle>) return "Idle";
        if constexpr (std::is_same_v<S, EngineUpdateState::Off>) return "Off";
        if constexpr (std::is_same_v<S, EngineUpdateState::Checking>) return "Checking";
        if constexpr (std::is_same_v<S, EngineUpdateState::UpToDate>) return "UpToDate { at: " + std::to_string(s.at) + " }";
        if constexpr (std::is_same_v<S, EngineUpdateState::Available>) return "Available { version: " + log_quoted(s.version) + " }";
        if constexpr (std::is_same_v<S, EngineUpdateState::Downloading>)
          return "Downloading { version: " + log_quoted(s.version) + ", done: " + std::to_string(s.done) +
                 ", total: " + std::to_string(s.total) + " }";
        if constexpr (std::is_same_v<S, EngineUpdateState::Ready>)
          return "Ready { version: " + log_quoted(s.version) + ", path: " + log_quoted(s.path) + " }";
        if constexpr (std::is_same_v<S, EngineUpdateState::Installing>) return "Installing { version: " + log_quoted(s.version) + " }";
        if constexpr (std::is_same_v<S, EngineUpdateState::Failed>) return "Failed { error: " + log_quoted(s.error) + " }";
      },
      state.v);
}

std::string install_kind_log_text(const std::optional<std::string>& kind) {
  return kind ? "Some(" + log_quoted(*kind) + ")" : "None";
}

// The state and last_check are copied under two different locks, never held together, so the reply
// is not a snapshot of a single moment.
json::Value engine_update_status(const EngineUpdater& updater) {
  json::Value v = update_state_to_value(get_engine_update_state(updater));
  v["kind"] = updater.install_kind ? json::Value(*updater.install_kind) : json::Value(nullptr);
  v["current"] = updater.current;
  v["auto"] = updates_enabled(updater.data_dir);
  {
    std::lock_guard lock(updater.check_mu);
    v["last_check"] = updater.last_check;
  }
  v["needs_admin"] = updater.install_kind == "deb" || updater.install_kind == "rpm";
  return v;
}

// The mere presence of these variables counts, even with an empty value. ZUSYNC_HOME turns updates
// off unless a feed is set too, and the config file is read only when neither rule applies.
bool updates_enabled(const std::filesystem::path& data_dir) {
  if (std::getenv("ZUSYNC_NO_UPDATE") != nullptr) return false;
  if (std::getenv("ZUSYNC_HOME") != nullptr && std::getenv("ZUSYNC_UPDATE_FEED") == nullptr) return false;
  // Only an explicit false turns updates off; a setting that is absent compares unequal and leaves
  // them on.
  return load_config_file(data_dir).auto_update != std::optional<bool>(false);
}

bool url_acceptable(std::string_view text) {
  const bool https = text.starts_with("https://");
  if (!https && !text.starts_with("http://")) return false;
  // A real parser decides the host, so "http://localhost:x@evil/" cannot pass.
  auto url = parse_url(text);
  if (!url) return false;
  if (https) return true;
  return url->host == "127.0.0.1" || url->host == "localhost";
}

// An override that is not valid UTF-8 or not acceptable is dropped without an error, and the
// built-in feed is used.
std::string choose_update_feed() {
  const char* feed = std::getenv("ZUSYNC_UPDATE_FEED");
  if (feed != nullptr && utf8_valid(feed) && url_acceptable(feed)) return feed;
  return std::string(kBuiltinUpdateFeed);
}

std::shared_ptr<EngineUpdater> make_engine_updater(std::filesystem::path data_dir, std::string current,
                                                   std::optional<std::string> install_kind) {
  auto u = std::make_shared<EngineUpdater>();
  u->data_dir = std::move(data_dir);
  u->feed = choose_update_feed();
  u->current = std::move(current);
  u->install_kind = std::move(install_kind);
  // Nobody else has the updater yet, so its state is set without state_mu.
  if (updates_enabled(u->data_dir))
    u->state.v = EngineUpdateState::Idle{};
  else
    u->state.v = EngineUpdateState::Off{};
  return u;
}

namespace {

// Holds a hook that can be set once. The first set wins and returns true; later ones return false
// and their hook is dropped.
template <class Hook>
struct Slot {
  std::once_flag once;
  std::optional<Hook> hook;
  std::atomic<const Hook*> ready{nullptr};

  bool set(Hook h) {
    bool taken = false;
    std::call_once(once, [&] {
      hook.emplace(std::move(h));
      // Stored only after the hook is fully built. The release here pairs with the acquire in the
      // getters, so a reader sees either null or a finished hook. The hook is not replaced
      // afterwards, so the pointer stays valid.
      ready.store(&*hook, std::memory_order_release);
      taken = true;
    });
    return taken;
  }
};

// A static inside the function is built on first use, so a hook can be set even while other
// globals are being initialised.
Slot<UpdateStatusHook>& status_slot() {
  static Slot<UpdateStatusHook> slot;
  return slot;
}
Slot<UpdateCheckHook>& check_slot() {
  static Slot<UpdateCheckHook> slot;
  return slot;
}

}  // namespace

bool set_update_status_hook(UpdateStatusHook hook) { return status_slot().set(std::move(hook)); }
bool set_update_check_hook(UpdateCheckHook hook) { return check_slot().set(std::move(hook)); }
const UpdateStatusHook* update_status_hook() { return status_slot().ready.load(std::memory_order_acquire); }
const UpdateCheckHook* update_check_hook() { return check_slot().ready.load(std::memory_order_acquire); }

json::Value api_update_status() {
  const auto* hook = update_status_hook();
  // A hook that was set but holds no callable is answered with null, as is no hook; calling it
  // would throw.
  if (hook == nullptr || !*hook) return nullptr;
  return (*hook)();
}

}  // namespace zu::sync
