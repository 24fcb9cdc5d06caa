// Test support: runs the real `zu-sync` program against a canned-reply
// stand-in of the service on a socket in a temporary folder, in a chosen
// language. One fixture per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canned_server.hpp"
#include "zu/clock.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync::cli::testing {

class CliTest : public ::testing::Test {
 public:
  // A time `ms` before now, for the "ago" texts.
  static std::int64_t ago(std::int64_t ms) { return zu::now_ms() - ms; }

 protected:
  CliTest() : server_(dir_ / "run/api.sock") {
    env_ = zu::testing::current_environment();
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG", "ZUSYNC_HOME", "XDG_RUNTIME_DIR"}) zu::testing::unset_var(env_, v);
    zu::testing::set_var(env_, "ZUSYNC_SOCKET", server_.path().string());
    zu::testing::set_var(env_, "ZUSYNC_LANG", "en");
    zu::testing::set_var(env_, "HOME", (dir_ / "home").string());
  }

  // Runs zu-sync with `args` in `lang`, standard input from `input`.
  zu::testing::ProcessResult run(const std::vector<std::string>& args, const std::string& lang = "en",
                                 const std::string& input = {}) {
    zu::testing::ProcessOptions o;
    o.argv = {zu::testing::built_path(ZU_SYNC_PROGRAM)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env_;
    zu::testing::set_var(*o.env, "ZUSYNC_LANG", lang);
    o.cwd = dir_.path();
    return zu::testing::run_process(o, input);
  }

  zu::testing::TempDir dir_{"zu-cli"};
  zu::testing::CannedServer server_;
  zu::testing::EnvList env_;
};

}  // namespace zu::sync::cli::testing
