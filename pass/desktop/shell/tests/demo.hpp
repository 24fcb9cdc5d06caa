// The shell's demo program (demo_main.cpp) in processes of its own, on one
// virtual display and private session bus per test binary, and the JSON event
// lines it reports. Main thread of the test only.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "zu/json.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::test {

// The program's own switches; a test sets them per start.
inline const std::vector<std::string> kProgramSwitches = {"ZU_NO_TRAY", "ZUPASS_SINGLE_INSTANCE"};

inline DesktopSession& demo_session() {
  static DesktopSession s(kProgramSwitches);
  return s;
}

// Starts the demo with `args` and the session's environment plus `vars`; its
// stderr goes to a file in the session's folder.
inline Child start_demo(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& vars = {}) {
  auto env = demo_session().env;
  for (const auto& [k, v] : vars) set_var(env, k, v);
  args.insert(args.begin(), zu::testing::built_path(ZU_SHELL_DEMO));
  return Child(args, env, -1, demo_session().root() + "/demo-" + std::to_string(std::rand()) + ".err");
}

// The next event line named `name`, skipping others; null when none came.
inline json::Value event_line(Child& c, const std::string& name) {
  auto line = c.read_until("\"event\":\"" + name + "\"");
  if (!line) return nullptr;
  auto v = json::parse(*line);
  return v ? *v : json::Value(nullptr);
}

}  // namespace zu::test
