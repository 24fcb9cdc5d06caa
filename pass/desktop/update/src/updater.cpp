/*
 * Keeps the updater's shared state and reads its settings from the environment. Each app state
 * gets one updater, created on first use, and a state change is stored under a lock and then
 * announced by an event that carries no data, so whoever hears it has to ask for the current
 * state. The other functions settle the feed address, which URLs are acceptable, the language for
 * notes and whether updates run at all.
 */
#include "zu/pass/update/updater.hpp"

#include <cstdlib>
#include <limits>

#include "zu/pass/engine/install_kind.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/saturate.hpp"
#include "zu/url.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {

namespace {

// An empty optional becomes JSON null, so the key is present in the object either way.
template <class T>
json::Value text_or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// One overload per state, chosen by std::visit; a new alternative in UpdateState will not compile
// until it has one here. Missing notes become an empty text, while a missing kind, page or size
// becomes null.
struct StateJson {
  json::Value operator()(const UpdateIdle&) const { return {{"state", "idle"}}; }
  json::Value operator()(const UpdateChecking&) const { return {{"state", "checking"}}; }
  json::Value operator()(const UpdateUpToDate& s) const { return {{"state", "upToDate"}, {"at", s.at}}; }
  json::Value operator()(const UpdateAvailable& s) const {
    return {{"state", "available"},         {"version", s.version},       {"notes", s.notes.value_or("")},
            {"kind", text_or_null(s.kind)}, {"page", text_or_null(s.page)}, {"size", text_or_null(s.size)},
            {"important", s.important}};
  }
  json::Value operator()(const UpdateDownloading& s) const {
    return {{"state", "downloading"}, {"version", s.version}, {"done", s.done}, {"total", s.total}};
  }
  json::Value operator()(const UpdateReady& s) const {
    return {{"state", "ready"},
            {"version", s.version},
            {"path", s.path},
            {"notes", s.notes.value_or("")},
            {"important", s.important}};
  }
  json::Value operator()(const UpdateFailed& s) const { return {{"state", "failed"}, {"error", s.error}}; }
};

// One lock for the whole process guards the creation of updaters, and being a function static it
// exists before its first use.
std::mutex& updater_slot_mutex() {
  static std::mutex mu;
  return mu;
}

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

json::Value update_state_json(const UpdateState& state) { return std::visit(StateJson{}, state); }

UpdateState Updater::state_copy() const {
  std::lock_guard lock(state_mutex);
  return state;
}

std::optional<UpdatePayload> Updater::payload_copy() const {
  std::lock_guard lock(payload_mutex);
  return payload;
}

std::shared_ptr<Updater> new_update_state(std::filesystem::path data_dir) {
  auto u = std::make_shared<Updater>();
  u->data_dir = std::move(data_dir);
  u->feed = update_feed_url();
  u->install_kind = install_kind_once([](std::string_view line) { log_info(line); });
  return u;
}

// The lock is held through creation, so callers that arrive together get the same updater, already
// complete with its listener.
std::shared_ptr<Updater> updater_of(AppState& app) {
  std::lock_guard lock(updater_slot_mutex());
  if (!app.updater) {
    auto u = new_update_state(app.data_dir);
    // A weak link: the state owns the updater, not the other way round.
    std::weak_ptr<AppState> weak = app.weak_from_this();
    // The weak link is expired when the app state is not owned by a shared_ptr. The listener then
    // holds a plain pointer, so the app must outlive every use of the updater.
    if (weak.expired())
      u->listener = [raw = &app] { raw->emit("update-state", nullptr); };
    else
      u->listener = [weak] {
        // The strong reference keeps the app alive during the emit; if the app is already gone,
        // the event is dropped.
        if (auto strong = weak.lock()) strong->emit("update-state", nullptr);
      };
    app.updater = std::move(u);
  }
  return app.updater;
}

void set_update_state(Updater& updater, UpdateState state) {
  {
    std::lock_guard lock(updater.state_mutex);
    updater.state = std::move(state);
  }
  // Called after the lock is released, since a listener that asks for the state takes the same
  // lock.
  if (updater.listener) updater.listener();
}

std::optional<std::string> ready_update_path(const Updater& updater) {
  std::lock_guard lock(updater.state_mutex);
  // The pointer refers into the guarded state, so the path is copied out before the lock ends.
  if (const auto* ready = std::get_if<UpdateReady>(&updater.state)) return ready->path;
  return std::nullopt;
}

// Only the presence of each variable matters, even with an empty value. ZUPASS_NO_UPDATE wins over
// the rest; a custom data folder turns updates off unless a feed is named as well.
bool updates_allowed() {
  if (is_set("ZUPASS_NO_UPDATE")) return false;
  if (!is_set("ZUPASS_DATA_DIR")) return true;
  return is_set("ZUPASS_UPDATE_FEED");
}

std::string effective_language(AppState& app) {
  std::string language;
  {
    std::lock_guard lock(app.settings_mutex);
    language = app.settings.language;
  }
  // With "system", the first usable variable decides, cut at the first colon, dot or at sign:
  // pt_BR:en gives pt_BR and de_DE.UTF-8 gives de_DE. C.UTF-8 is cut to C and skipped, and English
  // is the last resort.
  if (language != "system") return language;
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string_view first(v);
    first = first.substr(0, first.find(':'));
    first = first.substr(0, first.find_first_of(".@"));
    if (first.empty() || first == "C" || first == "POSIX") continue;
    return std::string(first);
  }
  return "en";
}

std::string update_feed_url() {
  const char* v = std::getenv("ZUPASS_UPDATE_FEED");
  // A value that is not valid UTF-8 or not an allowed URL is ignored without an error, and the
  // built-in feed is used.
  if (v != nullptr && utf8_valid(v) && update_url_allowed(v)) return v;
  return std::string(kBuiltinDesktopFeed);
}

// The single rule for feed addresses taken from the environment and for the package URLs inside a
// payload. Text that does not parse is refused.
bool update_url_allowed(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  if (url->scheme == "https") return true;
  // Plain HTTP only to this computer, and no other scheme at all.
  return url->scheme == "http" && (url->host == "127.0.0.1" || url->host == "localhost");
}

std::optional<std::int64_t> read_update_env_ms(const char* name) {
  // These overrides count only when ZUPASS_UPDATE_FEED is set too; otherwise callers get their
  // default spacing.
  if (!is_set("ZUPASS_UPDATE_FEED")) return std::nullopt;
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8_valid(v)) return std::nullopt;
  std::string_view text(v);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Seconds within the signed 64-bit range; the milliseconds saturate.
  std::uint64_t magnitude = 0;
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. For a positive value,
    // 922337203685477580 may still take the digit 7 but not 8; for a negative one, 8 fits as well.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // The lowest value is written directly because its magnitude does not fit in the signed type and
  // so cannot be cast and negated.
  const std::int64_t seconds =
      negative ? (magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude))
               : static_cast<std::int64_t>(magnitude);
  // "90" gives 90000 and "-5" gives -5000; a product beyond the range stops at its end instead of
  // wrapping.
  return saturating_mul(seconds, std::int64_t{1000});
}

}  // namespace zu::pass
