// The resident memory of an idle `zu-sync serve` with two app folders
// enabled: VmRSS and VmHWM once a status reply came (the service has opened
// everything and its threads wait), and where the resident pages are, from
// /proc/<pid>/smaps: the heap, glibc's thread arenas, thread stacks, other
// anonymous maps and each mapped file. Runs the service as it is and with
// MALLOC_ARENA_MAX=1, to show what the per-thread arenas cost.
// Usage: zu_sync_api_idle_rss_bench. Everything lives below $TMPDIR (or /tmp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "../tests/serve_home.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using zu::sync::serve_home::ServeHome;
using zu::sync::serve_home::proc_status_value;

struct Mapping {
  unsigned long start = 0, end = 0;
  std::string perms, name;
  long rss_kb = 0;
  long size_kb() const { return static_cast<long>((end - start) / 1024); }
};

std::vector<Mapping> read_smaps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<Mapping> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string range, perms, offset, dev, inode, name;
    if (line.rfind("Rss:", 0) == 0 && !out.empty()) {
      out.back().rss_kb = std::atol(line.c_str() + 4);
      continue;
    }
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
    if (line.find(':') < space) continue;  // a "Key: value" line
    s >> range >> perms >> offset >> dev >> inode;
    std::getline(s >> std::ws, name);
    Mapping m;
    m.start = std::stoul(range.substr(0, dash), nullptr, 16);
    m.end = std::stoul(range.substr(dash + 1), nullptr, 16);
    m.perms = perms;
    m.name = name;
    out.push_back(std::move(m));
  }
  return out;
}

// Groups resident kilobytes: a thread arena is a read-write anonymous map whose
// inaccessible remainder follows it to a 64 MiB reservation; a thread stack is
// a read-write anonymous map right after its guard page.
std::map<std::string, long> breakdown(const std::vector<Mapping>& maps) {
  std::map<std::string, long> kb;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    std::string kind;
    if (m.name == "[heap]") {
      kind = "heap (main arena)";
    } else if (m.name == "[stack]") {
      kind = "main thread stack";
    } else if (!m.name.empty() && m.name[0] == '/') {
      const auto slash = m.name.rfind('/');
      kind = "file " + m.name.substr(slash + 1);
    } else if (!m.name.empty()) {
      kind = "other " + m.name;
    } else if (m.perms.rfind("rw", 0) == 0) {
      const bool arena = i + 1 < maps.size() && maps[i + 1].perms.rfind("---", 0) == 0 &&
                         maps[i + 1].start == m.end && maps[i + 1].name.empty() &&
                         m.size_kb() + maps[i + 1].size_kb() == 64 * 1024;
      const bool stack = i > 0 && maps[i - 1].perms.rfind("---", 0) == 0 && maps[i - 1].end == m.start &&
                         maps[i - 1].size_kb() <= 64 && !arena;
      kind = arena ? "thread arenas" : stack ? "thread stacks" : "other anonymous";
    } else {
      kind = "other anonymous";
    }
    kb[kind] += m.rss_kb;
  }
  return kb;
}

// Pss, Pss_Anon, Pss_File (kB) of /proc/<pid>/smaps_rollup.
long rollup_value(pid_t pid, std::string_view key) {
  return zu::sync::serve_home::proc_file_value("/proc/" + std::to_string(pid) + "/smaps_rollup", key);
}

int measure(const char* label, ServeHome& home, int n) {
  auto serve = home.start(n);
  if (!home.wait_listening(n)) {
    std::fprintf(stderr, "serve did not start\n%s\n", home.log(n).c_str());
    return 1;
  }
  for (const char* app : {"pass", "test"}) {
    const auto v = home.ask_one(std::string(R"({"action":"app.register","app":")") + app + "\"}");
    if (!v || (*v)["ok"] != true) {
      std::fprintf(stderr, "app.register %s failed\n%s\n", app, home.log(n).c_str());
      return 1;
    }
  }
  // Settled: a status reply came back after both folders were enabled.
  const auto status = home.ask_one(R"({"action":"status"})");
  if (!status || (*status)["ok"] != true) return 1;
  const pid_t pid = serve.pid();
  std::printf("%s: VmRSS %.1f MiB, VmHWM %.1f MiB (aim < 16 MiB; reference tool 31.6 MiB), RssAnon %.1f MiB, "
              "RssFile %.1f MiB, threads %ld\n",
              label, proc_status_value(pid, "VmRSS") / 1024.0, proc_status_value(pid, "VmHWM") / 1024.0,
              proc_status_value(pid, "RssAnon") / 1024.0, proc_status_value(pid, "RssFile") / 1024.0,
              proc_status_value(pid, "Threads"));
  // Library pages are shared with every other process that maps them: the
  // proportional figure counts a shared page once across them.
  std::printf("  PSS %.1f MiB (anonymous %.1f MiB, files %.1f MiB)\n", rollup_value(pid, "Pss") / 1024.0,
              rollup_value(pid, "Pss_Anon") / 1024.0, rollup_value(pid, "Pss_File") / 1024.0);
  std::vector<std::pair<long, std::string>> rows;
  for (const auto& [kind, kb] : breakdown(read_smaps(pid)))
    if (kb > 0) rows.emplace_back(kb, kind);
  std::sort(rows.rbegin(), rows.rend());
  for (std::size_t i = 0; i < rows.size() && i < 12; ++i)
    std::printf("  %8.1f MiB  %s\n", rows[i].first / 1024.0, rows[i].second.c_str());
  serve.terminate();
  return serve.wait_exit() == 0 ? 0 : 1;
}

}  // namespace

int main() {
  int rc = 0;
  {
    ServeHome home(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-rss-bench");
    zu::testing::unset_var(home.env(), "MALLOC_ARENA_MAX");
    rc |= measure("serve as it is", home, 0);
  }
  {
    ServeHome home(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-rss-bench");
    zu::testing::set_var(home.env(), "MALLOC_ARENA_MAX", "1");
    rc |= measure("serve, MALLOC_ARENA_MAX=1", home, 0);
  }
  return rc;
}
