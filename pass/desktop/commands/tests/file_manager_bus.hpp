// Test support: a private session bus of this process (DBUS_SESSION_BUS_ADDRESS
// points at it while this lives), with the recording file manager of
// fake_file_manager.py on it or nothing owning the file manager's name. Used
// by one thread; the processes end with it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../../webview/tests/harness.hpp"  // the bus daemon and child processes
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::test {

class FileManagerBus {
 public:
  // none: no file manager; else its switches (--refuse).
  explicit FileManagerBus(std::optional<std::vector<std::string>> file_manager) {
    const std::string root = dir_.path().string();
    ::mkdir((root + "/runtime").c_str(), 0700);
    auto env = current_environment();
    unset_var(env, "DBUS_SYSTEM_BUS_ADDRESS");
    set_var(env, "ASAN_OPTIONS", "detect_leaks=0");
    std::string address;
    bus_ = start_private_bus(root, "bus", env, address);
    set_var(env, "DBUS_SESSION_BUS_ADDRESS", address);
    scoped_.set("DBUS_SESSION_BUS_ADDRESS", address);
    if (file_manager) {
      std::vector<std::string> argv{"/usr/bin/python3", zu::testing::built_path(ZU_FAKE_FILE_MANAGER)};
      argv.insert(argv.end(), file_manager->begin(), file_manager->end());
      file_manager_.emplace(argv, env, -1, root + "/file-manager.log");
      if (!file_manager_->read_until("ready")) std::abort();
    }
  }
  ~FileManagerBus() {
    if (file_manager_) {
      file_manager_->terminate();
      file_manager_->wait_exit(std::chrono::seconds(60));
    }
    bus_.terminate();
    bus_.wait_exit(std::chrono::seconds(60));
  }

  // The file manager's next line ("ShowItems [<startup id>] <uri> ..."), none
  // within the deadline or without a file manager.
  std::optional<std::string> next_call() {
    if (!file_manager_) return std::nullopt;
    return file_manager_->read_line();
  }

 private:
  zu::testing::TempDir dir_{"zu-file-manager"};
  zu::testing::ScopedEnv scoped_;
  Child bus_;
  std::optional<Child> file_manager_;
};

}  // namespace zu::test
