// Test harness for the desktop tests: a virtual X server and a private session
// bus of their own (nothing auto-activates on it), child processes with piped
// output, and waits that watch for what they wait for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

namespace zu::test {

inline std::string make_temp_dir(const char* tag) {
  std::string t = std::string("/tmp/") + tag + "-XXXXXX";
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

inline std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

inline void set_var(std::vector<std::string>& env, const std::string& k, const std::string& v) {
  for (auto& e : env)
    if (e.starts_with(k + "=")) {
      e = k + "=" + v;
      return;
    }
  env.push_back(k + "=" + v);
}

inline void unset_var(std::vector<std::string>& env, const std::string& k) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(k + "="); });
}

// A child process; stdin and stdout are pipes, stderr goes to a file.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        int extra_fd_as_3 = -1, std::string stderr_path = {}) {
    signal(SIGPIPE, SIG_IGN);  // a child that died must fail the test, not kill it
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    int err_fd = stderr_path.empty() ? -1 : open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (err_fd >= 0) dup2(err_fd, 2);
      if (extra_fd_as_3 >= 0) dup2(extra_fd_as_3, 3);
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (err_fd >= 0) close(err_fd);
    in_ = in[1];
    out_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    std::swap(buf_, o.buf_);
    std::swap(status_, o.status_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  void write_line(const std::string& line) {
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(in_, l.data(), l.size());
  }

  // The next line of output, or none at end of output or after `ms`.
  std::optional<std::string> read_line(int ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, std::size_t(n));
    }
  }

  // The first line holding `needle`, skipping others.
  std::optional<std::string> read_until(const std::string& needle, int ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(int(left.count()));
      if (!line) return std::nullopt;
      if (line->find(needle) != std::string::npos) return line;
    }
  }

  // The exit status (or 128 + signal), or none after `ms`.
  std::optional<int> wait_exit(int ms = 60000) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // A pidfd tells when the child ends without polling in a loop.
    int fd = int(syscall(434 /* pidfd_open */, pid_, 0));
    while (std::chrono::steady_clock::now() < deadline) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, int(std::max<long>(1, left.count())));
    }
    if (fd >= 0) close(fd);
    return status_;
  }

  void terminate() {
    if (pid_ > 0 && !status_) kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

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
    root_ = make_temp_dir("zu-desktop");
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

    std::string conf = root_ + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << root_ << "/runtime</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    Child bus({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1",
               "--print-pid=1"},
              env);
    // Not forked: it stays our child and dies with this process.
    auto address = bus.read_line();
    auto pid = bus.read_line();
    if (!address || !pid) std::abort();
    bus_ = std::move(bus);
    set_var(env, "DBUS_SESSION_BUS_ADDRESS", *address);
  }
  ~DesktopSession() {
    bus_.terminate();
    bus_.wait_exit(5000);
    xvfb_.terminate();
    xvfb_.wait_exit(5000);
    std::string cmd = "rm -rf '" + root_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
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
  std::string root_;
  Child xvfb_;
  Child bus_;
};

}  // namespace zu::test
