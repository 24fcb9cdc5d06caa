// Test harness for the desktop tests: a virtual X server and a private session
// bus of their own (nothing auto-activates on it), child processes with piped
// output (the test support's, with their deadlines), and waits that watch for
// what they wait for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zu/json.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::test {

using zu::testing::current_environment;
using zu::testing::set_var;
using zu::testing::unset_var;

// A child process; stdin and stdout are pipes, stderr goes to a file (or to
// the test's own when no file is named).
class Child : public zu::testing::Process {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int extra_fd_as_3 = -1,
        std::string stderr_path = {})
      : Process(options(argv, env, extra_fd_as_3, std::move(stderr_path))) {}

 private:
  static zu::testing::ProcessOptions options(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       int extra_fd_as_3, std::string stderr_path) {
    signal(SIGPIPE, SIG_IGN);  // a child that died must fail the test, not kill it
    zu::testing::ProcessOptions s;
    s.argv = argv;
    s.env = env;
    s.fd3 = extra_fd_as_3;
    s.stderr_to = stderr_path.empty() ? zu::testing::ChildStderr::Inherit : zu::testing::ChildStderr::ToFile;
    s.stderr_file = std::move(stderr_path);
    return s;
  }
};

// A bus daemon of our own listening in `dir` (nothing auto-activates on it,
// anyone may own any name); its address goes to `address`. It stays our child
// and dies with this process.
inline Child start_private_bus(const std::string& dir, const std::string& name,
                               const std::vector<std::string>& env, std::string& address) {
  std::string conf = dir + "/" + name + ".conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << dir << "/runtime</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  Child bus({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1", "--print-pid=1"},
            env);
  auto a = bus.read_line();
  auto pid = bus.read_line();
  if (!a || !pid) std::abort();
  address = *a;
  return bus;
}

// A virtual display and a private session bus, with HOME and the XDG folders
// in a temporary folder. `env` is what children get; apply() also puts it into
// this process's environment for in-process tests. Variables that would reach
// outside the session (Wayland, activation tokens, the system bus) are left
// out, and so are the program's own switches named in `also_unset`.
class DesktopSession {
 public:
  explicit DesktopSession(std::vector<std::string> also_unset = {}) {
    unset_ = {"WAYLAND_DISPLAY", "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID", "DBUS_SYSTEM_BUS_ADDRESS"};
    unset_.insert(unset_.end(), also_unset.begin(), also_unset.end());
    for (auto sub : {"/home", "/runtime", "/cache", "/data", "/config"}) mkdir((root_ + sub).c_str(), 0700);
    env = current_environment();
    set_var(env, "HOME", root_ + "/home");
    set_var(env, "XDG_RUNTIME_DIR", root_ + "/runtime");
    set_var(env, "XDG_CACHE_HOME", root_ + "/cache");
    set_var(env, "XDG_DATA_HOME", root_ + "/data");
    set_var(env, "XDG_CONFIG_HOME", root_ + "/config");
    set_var(env, "NO_AT_BRIDGE", "1");
    set_var(env, "GIO_USE_VFS", "local");
    set_var(env, "GSETTINGS_BACKEND", "memory");
    set_var(env, "LIBGL_ALWAYS_SOFTWARE", "1");
    set_var(env, "MESA_SHADER_CACHE_DISABLE", "true");
    for (const auto& k : unset_) unset_var(env, k);
    // Children of the sanitizer build report leaks of GTK and WebKit, not ours.
    set_var(env, "ASAN_OPTIONS", "detect_leaks=0");

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) std::abort();
    xvfb_ = Child({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                  env, p[1], root_ + "/xvfb.log");
    close(p[1]);
    std::string display;
    {
      pollfd pf{p[0], POLLIN, 0};
      char b[32];
      while (display.find('\n') == std::string::npos && poll(&pf, 1, 60000) > 0) {
        ssize_t n = read(p[0], b, sizeof b);
        if (n <= 0) break;
        display.append(b, std::size_t(n));
      }
      close(p[0]);
    }
    while (!display.empty() && (display.back() == '\n')) display.pop_back();
    if (display.empty()) std::abort();
    set_var(env, "DISPLAY", ":" + display);

    std::string address;
    bus_ = start_private_bus(root_, "bus", env, address);
    set_var(env, "DBUS_SESSION_BUS_ADDRESS", address);
  }
  ~DesktopSession() {
    bus_.terminate();
    bus_.wait_exit(std::chrono::seconds(5));
    xvfb_.terminate();
    xvfb_.wait_exit(std::chrono::seconds(5));
  }

  void apply() const {
    for (const auto& e : env) {
      auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    for (const auto& k : unset_) unsetenv(k.c_str());
  }

  const std::string& root() const { return root_; }
  std::string env_value(const std::string& k) const {
    for (const auto& e : env)
      if (e.starts_with(k + "=")) return e.substr(k.size() + 1);
    return {};
  }
  std::vector<std::string> env;

 private:
  std::vector<std::string> unset_;
  zu::testing::TempDir dir_{"zu-desktop"};
  std::string root_ = dir_.path().string();
  Child xvfb_;
  Child bus_;
};

}  // namespace zu::test
