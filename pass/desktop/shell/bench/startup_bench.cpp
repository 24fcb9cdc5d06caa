// Start-up and idle-memory benchmark of zupass under a virtual display and a
// private session bus, beside a bare GTK window started the same way:
//  - cold start: from spawning the process to the page's first call (zupass
//    writes startup-ms.txt at the page's first app_info; the bare window prints
//    a line at its first frame; the shell's demo runs the framework's test
//    page), wall clock seen by this process; aim < 400 ms;
//  - idle RSS: zupass and its web processes, with its window closed to the
//    tray (hidden); aim < 120 MiB.
// Runs 5 times each (1 with ZU_BENCH_TINY). Print-only: no figure fails it.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>

#include "shell_fixture.hpp"
#include "zu/testing/bench.hpp"
#include "x_display.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zu::test::Child;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// VmRSS of the process and of every process below it, in KiB; `parts` gets
// each process's name and share.
long tree_rss_kib(pid_t root, std::vector<std::pair<std::string, long>>* parts = nullptr) {
  std::map<pid_t, std::pair<pid_t, long>> procs;  // pid -> (parent, rss)
  std::map<pid_t, std::string> names;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream st("/proc/" + std::string(e->d_name) + "/status");
    std::string line, name;
    pid_t ppid = 0;
    long rss = 0;
    while (std::getline(st, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(6);
      if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    }
    procs[pid] = {ppid, rss};
    names[pid] = name;
  }
  closedir(d);
  long total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    total += procs[p].second;
    if (parts) parts->emplace_back(names[p], procs[p].second);
    for (auto& [pid, v] : procs)
      if (v.first == p) todo.push_back(pid);
  }
  return total;
}

// The pids of the process and every process below it.
std::vector<pid_t> parts_pids(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::ifstream kids("/proc/" + std::to_string(all[i]) + "/task/" + std::to_string(all[i]) + "/children");
    pid_t k;
    while (kids >> k) all.push_back(k);
  }
  return all;
}

// Proportional set size (shared pages divided among their users), in KiB.
long tree_pss_kib(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const int runs = zu::bench::tiny() ? 1 : 5;
  zu::test::DesktopSession session({"ZU_NO_TRAY", "ZUPASS_SINGLE_INSTANCE", "ZUPASS_DATA_DIR", "ZUPASS_STARTUP_PROBE"});
  std::vector<double> bare, zupass, probe, rss, pss;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    Child b({zu::testing::built_path(ZU_BARE_WINDOW)}, session.env);
    if (b.read_until("painted")) bare.push_back(ms_since(t));
    b.wait_exit(std::chrono::seconds(60));
  }
  std::vector<double> demo;
  for (int i = 0; i < runs; ++i) {
    // The framework's own test page in the shell's demo, the layer's reference.
    auto env = session.env;
    zu::test::set_var(env, "ZU_NO_TRAY", "1");
    zu::test::set_var(env, "ZUPASS_SINGLE_INSTANCE", "0");
    auto t = Clock::now();
    Child d({zu::testing::built_path(ZU_SHELL_DEMO), "--bench"}, env);
    if (d.read_until("page-started")) demo.push_back(ms_since(t));
    d.wait_exit(std::chrono::seconds(60));
  }
  for (int i = 0; i < runs; ++i) {
    zu::testing::TempDir dir("zupass-bench");
    auto env = session.env;
    zu::test::set_var(env, "ZUPASS_DATA_DIR", dir.path().string());
    zu::test::set_var(env, "ZUPASS_STARTUP_PROBE", "1");
    auto file = dir.path() / "startup-ms.txt";
    auto t = Clock::now();
    Child z({zu::testing::built_path(ZUPASS_PROGRAM)}, env, -1, (dir.path() / "err").string());
    bool painted = zu::test::wait_for([&] { return std::filesystem::exists(file); });
    if (painted) {
      zupass.push_back(ms_since(t));
      probe.push_back(std::atof(zu::read_file(file, 64).value_or("0").c_str()));
      // Close it to the tray (a tray exists: the indicator library loads), let it settle.
      zu::test::X x(session);
      if (Window w = x.find(true)) x.close(w);
      zu::test::wait_for([&] { return x.find(true) == 0; });
      std::this_thread::sleep_for(std::chrono::seconds(zu::bench::tiny() ? 0 : 3));
      std::vector<std::pair<std::string, long>> parts;
      rss.push_back(double(tree_rss_kib(z.pid(), &parts)) / 1024.0);
      if (i == 0)
        for (const auto& [name, kib] : parts) std::printf("  rss %-20s %8.1f MiB\n", name.c_str(), double(kib) / 1024.0);
      pss.push_back(double(tree_pss_kib(parts_pids(z.pid()))) / 1024.0);
    }
    if (!painted)
      std::fprintf(stderr, "zupass did not paint: %s\n%s\n", zu::read_file(dir.path() / "err", 1 << 16).value_or("").c_str(),
                   zu::read_file(dir.path() / "zupass.log", 1 << 16).value_or("").c_str());
    z.terminate();
    z.wait_exit(std::chrono::seconds(60));
  }
  std::printf("cold start to first painted frame, median of %d (wall, from spawn):\n", runs);
  std::printf("  bare GTK window          %8.1f ms\n", median(bare));
  std::printf("  webview test page (demo) %8.1f ms\n", median(demo));
  std::printf("  zupass (its page)       %8.1f ms   (aim < 400 ms; in-process from main(): %.1f ms)\n",
              median(zupass), median(probe));
  std::printf("idle RSS, window hidden, with web processes: %.1f MiB (aim < 120 MiB); PSS %.1f MiB\n", median(rss),
              median(pss));
  return (bare.size() == std::size_t(runs) && zupass.size() == std::size_t(runs)) ? 0 : 1;
}
