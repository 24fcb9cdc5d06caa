// An AppState for in-process tests: a data folder of its own with the log open
// in it, the events the shell emits recorded, and an unlocked vault on demand.
// Test thread plus the shell's threads; the recorder has its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zu/files.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::test {

struct ShellFixture {
  zu::testing::TempDir dir{"shell"};
  std::shared_ptr<pass::AppState> state = std::make_shared<pass::AppState>();
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<int> exits;

  ShellFixture() {
    pass::open_desktop_log(dir.path());
    state->init(dir.path(), pass::load_settings(dir.path()).settings);
    state->host.emit = [this](std::string_view e, const json::Value&) {
      std::lock_guard lock(mutex);
      events.emplace_back(e);
    };
    state->host.exit = [this](int code) {
      std::lock_guard lock(mutex);
      exits.push_back(code);
    };
  }
  ~ShellFixture() { pass::close_desktop_log(); }

  void open_vault() {
    std::lock_guard lock(state->session_mutex);
    state->session.vault.emplace();
    state->session.vault->vault_key = SecretBytes(32, 7);
  }
  std::vector<std::string> events_seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::string log_text() { return read_file(dir.path() / "zupass.log", 1 << 20).value_or(""); }
  std::size_t log_count(const std::string& line) {
    std::string t = log_text();
    std::size_t n = 0;
    for (auto p = t.find(" INFO " + line + "\n"); p != std::string::npos; p = t.find(" INFO " + line + "\n", p + 1)) ++n;
    return n;
  }
};

// Waits for `done` with a generous deadline, looking again every few ms.
inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zu::test
