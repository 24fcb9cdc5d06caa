// Test and benchmark support: a real `zu-sync serve` in a temporary home (every
// path variable pointing into it) and a blocking client of its api.sock. A
// ServeHome is used by one thread; the free functions from any thread.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "zu/fd.hpp"
#include "zu/json.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/proc_status.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync::serve_home {

inline WriteAllOptions socket_write() {
  WriteAllOptions o;
  o.socket = true;
  return o;
}

// An invalid UniqueFd means the connect failed; the socket opened here is closed on the way out.
// SOCK_CLOEXEC keeps these connections from leaking into services the test starts later. The path
// has to fit in sun_path with its ending zero: 107 bytes on Linux.
inline UniqueFd connect_to(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Reads until `lines` line feeds came or the peer closed; bounded by the deadline.
inline std::string read_lines(int fd, std::size_t lines,
                              std::chrono::milliseconds deadline = zu::testing::kDeadline) {
  std::string out;
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines) {
    if (wait_fd(fd, POLLIN, until) <= 0) break;
    // A chunk may hold more than the lines asked for, and the surplus stays in the result: with
    // `lines` 1 and two replies in one chunk, both are returned.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // After a timeout, an error or a close this is whatever came so far, possibly empty or ending in
  // half a line.
  return out;
}

inline bool send_all(int fd, std::string_view bytes) { return write_all(fd, bytes, socket_write()).ok(); }

// Counts the entries of /proc/<pid>/fd, leaving out "." and ".."; -1 when the directory cannot be
// opened, as for a process that is gone.
inline int open_fd_count(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

using zu::testing::proc_file_value;
using zu::testing::proc_status_value;

class ServeHome {
 public:
  explicit ServeHome(std::string program, std::string_view prefix = "zu-serve")
      : program_(std::move(program)), dir_(prefix) {
    for (const char* d : {"home", "root", "run", "h"}) std::filesystem::create_directories(dir_.path() / d);
    // The XDG rules require the runtime directory to be accessible to its owner alone.
    std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
    // Starts from the test's own environment, so PATH and the like still work; the settings below
    // then replace whatever was inherited.
    env_ = zu::testing::current_environment();
    zu::testing::set_var(env_, "ZUSYNC_HOME", (dir_.path() / "home").string());
    zu::testing::set_var(env_, "ZUSYNC_ROOT", root().string());
    zu::testing::set_var(env_, "XDG_RUNTIME_DIR", (dir_.path() / "run").string());
    zu::testing::set_var(env_, "HOME", (dir_.path() / "h").string());
    zu::testing::set_var(env_, "ZUSYNC_PORT", "0");
    zu::testing::set_var(env_, "ZUSYNC_BIND", "127.0.0.1");
    zu::testing::set_var(env_, "ZUSYNC_MDNS", "0");
    // An inherited socket path could put the API somewhere other than where sock() looks.
    zu::testing::unset_var(env_, "ZUSYNC_SOCKET");
    // systemd sets this for its units; a test run under one would pass it on to the service.
    zu::testing::unset_var(env_, "INVOCATION_ID");
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  const zu::testing::TempDir& dir() const { return dir_; }
  std::filesystem::path sock() const { return dir_.path() / "home" / "api.sock"; }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  // Changes count for later starts: options() copies the list, so a process already running keeps
  // what it was given.
  zu::testing::EnvList& env() { return env_; }

  zu::testing::ProcessOptions options() const {
    zu::testing::ProcessOptions o;
    o.argv = {program_, "serve"};
    o.env = env_;
    return o;
  }

  // `n` picks the log file: start(1) writes serve1.log, so log() and wait_listening() need the
  // same 1 to see it.
  zu::testing::Process start(int n = 0) const {
    auto o = options();
    o.stderr_to = zu::testing::ChildStderr::ToFile;
    o.stderr_file = dir_.path() / ("serve" + std::to_string(n) + ".log");
    return zu::testing::Process(o);
  }

  // As start(), inside the network namespace `netns`: `ip netns exec` enters
  // it and then runs the service in its own place, so the pid is the service's.
  zu::testing::Process start_in(std::string_view netns, int n = 0) const {
    auto o = options();
    // The arguments become: ip netns exec <netns> <program> serve.
    o.argv.insert(o.argv.begin(), {"ip", "netns", "exec", std::string(netns)});
    o.stderr_to = zu::testing::ChildStderr::ToFile;
    o.stderr_file = dir_.path() / ("serve" + std::to_string(n) + ".log");
    return zu::testing::Process(o);
  }

  // Reads the whole file anew on each call; a file not there yet gives an empty string.
  std::string log(int n = 0) const {
    std::ifstream in(dir_.path() / ("serve" + std::to_string(n) + ".log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until the log says the API listens.
  bool wait_listening(int n = 0) const {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + zu::testing::kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      // The socket path is part of the text looked for, so this also confirms that the service
      // listens where sock() points.
      if (log(n).find("API local en " + sock().string()) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The replies to `lines` on a new connection; empty when it cannot connect.
  std::string ask(std::string_view lines, std::size_t replies,
                  std::chrono::milliseconds deadline = zu::testing::kDeadline) const {
    // `lines` must carry its own line feeds. The deadline bounds the wait for replies, not the
    // sending.
    UniqueFd fd = connect_to(sock());
    if (!fd || !send_all(fd.get(), lines)) return {};
    return read_lines(fd.get(), replies, deadline);
  }

  // Sends one request, adding its line feed, and parses the first reply line. A failed connection,
  // no reply in time and malformed JSON all give nullopt.
  std::optional<json::Value> ask_one(std::string_view line,
                                     std::chrono::milliseconds deadline = zu::testing::kDeadline) const {
    const auto text = ask(std::string(line) + "\n", 1, deadline);
    // Without a line feed find() gives npos and substr keeps the whole text; an empty text does
    // not parse.
    auto v = json::parse(text.substr(0, text.find('\n')));
    if (!v) return std::nullopt;
    return std::move(*v);
  }

 private:
  std::string program_;
  zu::testing::TempDir dir_;
  zu::testing::EnvList env_;
};

}  // namespace zu::sync::serve_home
