// Two real `zu-sync serve` processes on loopback, one group: the time for one
// large file to reach the peer (MB/s), for a small change to become visible
// there (median of several, from the scan request that a watcher would make),
// for many small files to arrive, and the CPU both use while connected and
// idle (per cent of one core). For the large file it also gives each side's
// CPU seconds per GiB (user + system) and its resident memory before, at its
// peak during, and a few seconds after the transfer.
// Usage: zu_sync_api_peers_bench [large MiB] [small files] [changes] [idle secs]
// (defaults 1024 100000 9 30). Everything lives below $TMPDIR (or /tmp).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "../tests/peer_homes.hpp"
#include "zu/testing/proc_status.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using namespace zu::sync::peer_homes;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool scan(const ServeHome& home) {
  auto v = home.ask_one(R"({"action":"scan","app":"test"})", std::chrono::minutes(30));
  return v && (*v)["ok"] == true;
}

// User and system ticks of a process so far.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

bool wait_for(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!f()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t large_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t small = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000;
  const std::size_t changes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 9;
  const long idle_secs = argc > 4 ? std::atol(argv[4]) : 30;
  const auto limit = std::chrono::seconds(3600);

  ServeHome a(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-bench-a"), b(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-bench-b");
  auto started = start_connected_pair(a, b);
  if (!started) return 1;
  auto& [pa, pb] = *started;
  const auto from = app_folder(a), to = app_folder(b);

  // A count of 0 leaves its part out.
  if (large_mib > 0) {
    std::string big(large_mib << 20, '\0');
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
      const auto v = rng();
      std::memcpy(big.data() + i, &v, 8);
    }
    write_text(from / "large.bin", big);
    // The peak from here on: writing 5 to clear_refs resets VmHWM to the current size.
    for (pid_t pid : {pa.pid(), pb.pid()}) std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const long rss_a = zu::testing::proc_status_value(pa.pid(), "VmRSS");
    const long rss_b = zu::testing::proc_status_value(pb.pid(), "VmRSS");
    const long cpu_a = cpu_ticks(pa.pid()), cpu_b = cpu_ticks(pb.pid());
    const auto t = Clock::now();
    if (!scan(a)) return 1;
    const double scanned = seconds_since(t);
    if (!wait_for(
            [&] {
              std::error_code ec;
              return std::filesystem::file_size(to / "large.bin", ec) == big.size();
            },
            limit))
      return 1;
    const double s = seconds_since(t);
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double gib = static_cast<double>(big.size()) / static_cast<double>(1u << 30);
    const double cpu_sent = static_cast<double>(cpu_ticks(pa.pid()) - cpu_a) / hz / gib;
    const double cpu_got = static_cast<double>(cpu_ticks(pb.pid()) - cpu_b) / hz / gib;
    const long peak_a = zu::testing::proc_status_value(pa.pid(), "VmHWM");
    const long peak_b = zu::testing::proc_status_value(pb.pid(), "VmHWM");
    std::printf("large file %zu MiB: %.2f s, %.1f MB/s (scan and transfer; the scan on A %.2f s)\n", large_mib, s,
                static_cast<double>(big.size()) / 1e6 / s, scanned);
    std::printf("  CPU per GiB: A %.2f s, B %.2f s (user + system, until B holds the file)\n", cpu_sent, cpu_got);
    // The receiver may still be finishing its pages: memory after is read a little later.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("  resident MiB before / peak / 3 s after: A %.0f / %.0f / %.0f, B %.0f / %.0f / %.0f\n",
                rss_a / 1024.0, peak_a / 1024.0, zu::testing::proc_status_value(pa.pid(), "VmRSS") / 1024.0,
                rss_b / 1024.0, peak_b / 1024.0, zu::testing::proc_status_value(pb.pid(), "VmRSS") / 1024.0);
  }

  if (changes > 0) {
    std::vector<double> times;
    for (std::size_t i = 0; i < changes; ++i) {
      const std::string name = "change" + std::to_string(i);
      write_text(from / name, std::string(1024, static_cast<char>('a' + i % 26)));
      const auto t = Clock::now();
      if (!scan(a) || !wait_for([&] { return std::filesystem::exists(to / name); }, limit)) return 1;
      times.push_back(seconds_since(t));
    }
    std::sort(times.begin(), times.end());
    std::printf("1 KiB change to visible on the peer: median %.3f s (min %.3f, max %.3f, %zu changes)\n",
                times[times.size() / 2], times.front(), times.back(), times.size());
  }

  if (small > 0) {
    for (std::size_t i = 0; i < small; ++i)
      write_text(from / "small" / std::to_string(i / 1000) / std::to_string(i), std::string(1024, 'x'));
    const auto t = Clock::now();
    const auto last = to / "small" / std::to_string((small - 1) / 1000) / std::to_string(small - 1);
    if (!scan(a)) return 1;
    const auto all = [&] {
      if (!std::filesystem::exists(last)) return false;
      std::size_t n = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(to / "small"))
        n += e.is_regular_file() && e.path().filename().string().rfind(".zusync-", 0) != 0;
      return n == small;
    };
    if (!wait_for(all, limit)) return 1;
    std::printf("%zu x 1 KiB files to the peer: %.1f s (scan and transfer)\n", small, seconds_since(t));
  }

  if (idle_secs > 0) {
    // Settle first: the last pages and summaries of the runs above.
    std::this_thread::sleep_for(std::chrono::seconds(std::min<long>(idle_secs, 5)));
    const long ta = cpu_ticks(pa.pid()), tb = cpu_ticks(pb.pid());
    const auto t = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
    const double s = seconds_since(t);
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("idle, connected: %.3f %% and %.3f %% of a core over %.0f s\n",
                100.0 * static_cast<double>(cpu_ticks(pa.pid()) - ta) / hz / s,
                100.0 * static_cast<double>(cpu_ticks(pb.pid()) - tb) / hz / s, s);
  }
  pa.terminate();
  pb.terminate();
  pa.wait_exit();
  pb.wait_exit();
  return 0;
}
