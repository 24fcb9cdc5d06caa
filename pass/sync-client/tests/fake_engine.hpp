// Test support: a stand-in `zu-sync` written as a small Python program (it
// answers `hello` on the socket the client would use, prints its version for
// --version and notes each start), and a recording `systemctl` for PATH.
// Files only; the programs run as children of the code under test.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "zu/pass/engine_client.hpp"
#include "zu/testing/wait.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::testing {

// The program text of a fake engine of `version`. Its hello reply's pid is
// FAKE_ENGINE_PID when that is set (a number), else its own.
inline std::string fake_engine_program(const std::string& version, const std::filesystem::path& starts) {
  return "#!/usr/bin/python3\n"
         "import json, os, socket, sys\n"
         "if sys.argv[1:] == ['--version']:\n"
         "    print('zu-sync " + version + "'); sys.exit(0)\n"
         "with open('" + starts.string() + "', 'a') as f: f.write('start\\n')\n"
         "home = os.environ.get('ZUSYNC_HOME', '').strip()\n"
         "path = os.environ.get('ZUSYNC_SOCKET', '').strip() or os.path.join(home, 'api.sock')\n"
         "os.makedirs(os.path.dirname(path), exist_ok=True)\n"
         "try: os.unlink(path)\n"
         "except FileNotFoundError: pass\n"
         "s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(8)\n"
         "pid = int(os.environ.get('FAKE_ENGINE_PID', os.getpid()))\n"
         "while True:\n"
         "    c, _ = s.accept()\n"
         "    line = c.makefile().readline()\n"
         "    reply = {'ok': True, 'version': '" + version + "', 'pid': pid, 'install_kind': os.environ.get('FAKE_ENGINE_KIND', 'user'),\n"
         "             'supervisor': os.environ.get('FAKE_ENGINE_SUPERVISOR', 'none')}\n"
         "    c.sendall((json.dumps(reply) + '\\n').encode()); c.close()\n";
}

// A systemctl that appends its arguments to `calls`, exits 1 for the words
// listed in FAKE_SYSTEMCTL_FAIL, and for `enable --now` starts
// $FAKE_SYSTEMD_ENGINE (default: the user engine) with `serve` in the background.
inline std::string fake_systemctl_program(const std::filesystem::path& calls) {
  return "#!/bin/sh\n"
         "echo \"$*\" >> '" + calls.string() + "'\n"
         "for w in $FAKE_SYSTEMCTL_FAIL; do [ \"$2\" = \"$w\" ] && exit 1; done\n"
         "if [ \"$2\" = enable ]; then\n"
         "  setsid \"${FAKE_SYSTEMD_ENGINE:-$HOME/.local/bin/zu-sync}\" serve </dev/null >>'" + calls.string() + ".log' 2>&1 &\n"
         "fi\n"
         "exit 0\n";
}

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ends the engine that answers on the client's socket, if any, and waits
// until it no longer answers.
inline void stop_answering_engine() {
  for (int i = 0; i < 3; ++i) {
    auto hello = pass::engine_call(json::Value{{"action", "hello"}}, std::chrono::seconds(5));
    if (!hello) return;
    if (hello->peer_pid > 0) ::kill(hello->peer_pid, SIGTERM);
    eventually([] { return !pass::engine_request("hello", json::Value::object(), std::chrono::seconds(5)); },
               kDeadline, std::chrono::milliseconds(20));
  }
}

}  // namespace zu::testing
