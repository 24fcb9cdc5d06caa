// Calls the dispatcher as the page would, without a window: an AppState in a
// data folder of its own, the command runtime, the events recorded, and each
// call's answer (resolved JSON text or rejection text) awaited with a deadline.
// Test thread plus the runtime's threads; the recorder has its own lock.
#pragma once

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zu/json.hpp"
#include "zu/pass/commands/dispatcher.hpp"
#include "zu/pass/commands/runtime.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/vault/crypto.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/settings.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::test {

struct Answer {
  bool handled = false;
  bool resolved = false;
  std::string text;  // the JSON text, or the rejection text
  json::Value value() const { return json::parse(text).value_or(json::Value()); }
};

// The commands reach the desktop keyring: the tests' calls find none (no
// session bus there, no probe), never the user's. Set once per process, as
// detached remember steps may still read the environment after a test ends.
inline bool hermetic_keyring() {
  static const bool done = [] {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zu-test-bus", 1);
    setenv("ZU_SECRET_PROBE", "off", 1);
    return true;
  }();
  return done;
}

class CommandHarness {
 public:
  bool hermetic = hermetic_keyring();
  zu::testing::TempDir dir{"cmds"};
  std::shared_ptr<pass::AppState> state = std::make_shared<pass::AppState>();
  std::shared_ptr<pass::CommandRuntime> runtime = std::make_shared<pass::CommandRuntime>();

  CommandHarness() {
    state->init(dir.path(), pass::load_settings(dir.path()).settings);
    // The recorder outlives the harness: a detached step may still emit.
    state->host.emit = [rec = rec_](std::string_view e, const json::Value&) {
      std::lock_guard lock(rec->mu);
      rec->events.emplace_back(e);
    };
  }
  ~CommandHarness() { runtime.reset(); }

  // Dispatches and waits (60 s) for the answer; unhandled calls answer nothing.
  Answer call(std::string name, pass::Payload payload = json::Value::object()) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Answer> answer;
    };
    auto slot = std::make_shared<Slot>();
    auto put = [slot](bool ok, std::string text) {
      std::lock_guard lock(slot->mu);
      slot->answer = Answer{true, ok, std::move(text)};
      slot->cv.notify_all();
    };
    pass::Reply reply([put](std::string t) { put(true, std::move(t)); },
                      [put](std::string_view t) { put(false, std::string(t)); });
    bool handled = pass::invoke_dispatcher(
        pass::CommandCall{std::move(name), std::move(payload), reply, pass::CommandContext{state, runtime, std::nullopt, {}}});
    if (!handled) return Answer{};
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, std::chrono::seconds(60), [&] { return slot->answer.has_value(); }))
      return Answer{true, false, "<no answer>"};
    return *slot->answer;
  }
  Answer call_json(std::string name, std::string_view json_args) {
    return call(std::move(name), pass::Payload(json::parse(json_args).value()));
  }

  // Puts a new empty vault in place with a cheap key derivation, as if unlocked.
  void open_vault(std::string_view password = "pw") {
    auto v = pass::create_vault_file(password, pass::new_kdf_params(8192, 1, 1), std::nullopt, "dev-1", "Test", 1000);
    if (!v) std::abort();
    std::lock_guard lock(state->session_mutex);
    state->session.device_id = "dev-1";
    state->session.device_name = "Test";
    pass::install_vault(state->session, std::move(*v));
  }

  std::vector<std::string> events() {
    std::lock_guard lock(rec_->mu);
    return rec_->events;
  }

 private:
  struct Recorder {
    std::mutex mu;
    std::vector<std::string> events;
  };
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

}  // namespace zu::test
