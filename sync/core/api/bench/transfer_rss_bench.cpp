// Two real `zu-sync serve` processes on loopback, one group: what each one
// holds (VmRSS) when idle and connected, then after each of several large
// files has gone from A to B and both have settled. The aim is that a
// transfer's memory is given back when it ends: each figure within 64 MiB of
// the idle one.
// Usage: zu_sync_api_transfer_rss_bench [files] [MiB each] (defaults 5 200).
// Everything lives below $TMPDIR (or /tmp).
#include <cstdio>
#include <cstring>
#include <random>

#include "../tests/peer_homes.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using namespace zu::sync::peer_homes;
using zu::sync::serve_home::proc_status_value;

double mib(pid_t pid) { return static_cast<double>(proc_status_value(pid, "VmRSS")) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
  const std::size_t size_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  const auto limit = std::chrono::milliseconds(3'600'000);
  // Long enough for the last pages, summaries and a scan pass to finish.
  const auto settle = std::chrono::seconds(5);

  ServeHome a(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-bench-a"), b(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-bench-b");
  auto started = start_connected_pair(a, b);
  if (!started) return 1;
  auto& [pa, pb] = *started;
  std::this_thread::sleep_for(settle);
  const double idle_a = mib(pa.pid()), idle_b = mib(pb.pid());
  std::printf("idle, connected: sender %.1f MiB, receiver %.1f MiB\n", idle_a, idle_b);

  const auto from = app_folder(a), to = app_folder(b);
  std::mt19937_64 rng(1);
  std::string data(size_mib << 20, '\0');
  double worst = 0;
  for (std::size_t n = 1; n <= files; ++n) {
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const auto v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    const std::string name = "large" + std::to_string(n) + ".bin";
    write_text(from / name, data);
    auto scanned = a.ask_one(R"({"action":"scan","app":"test"})", std::chrono::minutes(30));
    if (!scanned || (*scanned)["ok"] != true) return 1;
    if (!eventually(
            [&] {
              std::error_code ec;
              return std::filesystem::file_size(to / name, ec) == data.size();
            },
            limit))
      return 1;
    std::this_thread::sleep_for(settle);
    const double ra = mib(pa.pid()), rb = mib(pb.pid());
    worst = std::max({worst, ra - idle_a, rb - idle_b});
    std::printf("after file %zu of %zu MiB: sender %.1f MiB (+%.1f), receiver %.1f MiB (+%.1f)\n", n, size_mib, ra,
                ra - idle_a, rb, rb - idle_b);
  }
  std::printf("largest rise over idle: %.1f MiB (aim within 64 MiB)\n", worst);
  pa.terminate();
  pb.terminate();
  pa.wait_exit();
  pb.wait_exit();
  return 0;
}
