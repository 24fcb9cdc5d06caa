// The `status` round trip against a real `zu-sync serve` over api.sock, with
// the test folder holding many small files recorded by a real scan (through
// the API's own `scan`). The service is then restarted, so the first status
// meets a fresh process (empty summary cache, SQLite's page cache cold; the
// kernel's page cache stays warm), and the rest are the steady state: one
// request at a time on one connection.
// Usage: zu_sync_api_status_bench [files, default 100000] [requests, default 1000].
// Everything lives in a fresh folder below $TMPDIR (or /tmp); use one on a real
// disk (stat -f -c %T) for a realistic scan.
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "../tests/serve_home.hpp"
#include "zu/testing/built_path.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zu::sync::serve_home::ServeHome;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const char* what, const ServeHome& home, int log) {
  std::fprintf(stderr, "%s\n%s\n", what, home.log(log).c_str());
  std::exit(1);
}

const char* fs_kind(const fs::path& p) {
  struct statfs s {};
  if (::statfs(p.c_str(), &s) != 0) return "?";
  switch (s.f_type) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext2/3/4";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794c7630: return "overlayfs";
    default: return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 100'000;
  const long requests = argc > 2 ? std::atol(argv[2]) : 1000;
  ServeHome home(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-status-bench");
  std::printf("folder %s (%s)\n", home.path().c_str(), fs_kind(home.path()));

  // 100 files per folder, a few hundred bytes each, all different.
  auto t0 = Clock::now();
  for (long i = 0; i < files; ++i)
    home.dir().write(fs::path("root/Zu Sync Test") / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)),
                     "small file number " + std::to_string(i) + " " + std::string(200 + i % 300, 'x'));
  std::printf("files written: %ld in %.0f ms\n", files, ms_since(t0));

  {
    auto serve = home.start(0);
    if (!home.wait_listening(0)) die("serve did not start", home, 0);
    if (!home.ask_one(R"({"action":"app.register","app":"test"})")) die("app.register failed", home, 0);
    t0 = Clock::now();
    const auto scan = home.ask_one(R"({"action":"scan","app":"test"})", std::chrono::hours(1));
    if (!scan || (*scan)["ok"] != true) die("scan failed", home, 0);
    std::printf("scan through the API: %.0f ms  %s\n", ms_since(t0), zu::json::write((*scan)["scanned"]).c_str());
    serve.terminate();
    if (serve.wait_exit() != 0) die("serve did not stop cleanly", home, 0);
  }

  auto serve = home.start(1);
  if (!home.wait_listening(1)) die("serve did not restart", home, 1);
  zu::UniqueFd fd = zu::sync::serve_home::connect_to(home.sock());
  const std::string line = "{\"action\":\"status\"}\n";
  const auto round_trip = [&] {
    const auto t = Clock::now();
    if (!zu::sync::serve_home::send_all(fd.get(), line)) die("send failed", home, 1);
    const auto reply = zu::sync::serve_home::read_lines(fd.get(), 1);
    const double ms = ms_since(t);
    auto v = zu::json::parse(reply.substr(0, reply.find('\n')));
    if (!v || (*v)["ok"] != true) die("status failed", home, 1);
    return std::pair{ms, std::move(*v)};
  };
  auto [first, status] = round_trip();
  std::uint64_t counted = 0;
  for (const auto& f : status["folders"])
    if (f["app"] == "test") counted = f["files"].get<std::uint64_t>();
  if (counted != static_cast<std::uint64_t>(files)) die("the status counts another number of files", home, 1);

  std::vector<double> times;
  for (long i = 0; i < requests; ++i) times.push_back(round_trip().first);
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    return times.empty() ? 0.0 : times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
  };
  const double mean = times.empty() ? 0.0 : std::accumulate(times.begin(), times.end(), 0.0) / times.size();
  std::printf("status, %ld files: first (fresh process) %.3f ms; steady %ld requests: median %.3f ms, p90 %.3f ms, "
              "p99 %.3f ms, max %.3f ms, mean %.3f ms (aim < 5 ms); reply %zu bytes\n",
              files, first, requests, at(0.5), at(0.9), at(0.99), times.empty() ? 0.0 : times.back(), mean,
              zu::json::write(status).size());
  serve.terminate();
  return serve.wait_exit() == 0 ? 0 : 1;
}
