// Two real `zu-sync serve` processes on loopback, one group: one device is
// killed (SIGKILL), the larger id and the smaller in turn, its peer changes a
// file meanwhile, and the killed device is started again. Per round it gives
// the time from the restart to the change on disk there, and where that time
// went, read from the two logs' time stamps: the service's first line (its
// database open), the API listening, the session registered on each side,
// the peer's dead session ending; a round over 1 s also prints both logs
// since the restart. The aim is under 2 s, whichever id is higher.
// Usage: zu_sync_api_reconnect_bench [rounds] [settle ms] (defaults 10 and
// 1500: the time a new session runs before the next kill; under 1 s the
// restarted device's dial is refused as a crossing one and waits its 1 s
// back-off). Everything lives below $TMPDIR (or /tmp).
#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

#include "../tests/peer_homes.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using namespace zu::sync::peer_homes;
using Wall = std::chrono::system_clock;

// The time stamp of the first line at or after `from` that holds `needle`
// ("2026-01-02T03:04:05.678Z ..."); none when there is no such line.
std::optional<Wall::time_point> stamp_of(const std::string &log,
                                         std::string_view needle,
                                         std::size_t from = 0) {
  const auto at = log.find(needle, from);
  if (at == std::string::npos)
    return std::nullopt;
  const auto line = log.rfind('\n', at);
  const std::string head =
      log.substr(line == std::string::npos ? 0 : line + 1, 24);
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(head.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year,
                  &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                  &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Wall::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
}

double ms_between(Wall::time_point from, std::optional<Wall::time_point> to) {
  return to ? std::chrono::duration<double, std::milli>(*to - from).count()
            : -1;
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const auto settle =
      std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 1500);
  ServeHome a(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-bench-a"),
      b(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-bench-b");
  auto ids = make_group_of_two(a, b, free_udp_port(), free_udp_port());
  if (!ids) {
    std::fprintf(stderr, "group: %s\n", ids.error().text().c_str());
    return 1;
  }
  struct Device {
    ServeHome *home;
    std::string shown;
    std::optional<zu::testing::Process> proc;
    int run = 0;
  };
  const bool a_higher = ids->first > ids->second;
  // [0] the larger id, [1] the smaller.
  Device devices[2] = {
      {a_higher ? &a : &b,
       zu::net::format_device_id(a_higher ? ids->first : ids->second),
       {}},
      {a_higher ? &b : &a,
       zu::net::format_device_id(a_higher ? ids->second : ids->first),
       {}}};
  for (auto &d : devices)
    d.proc.emplace(d.home->start(0));
  const auto both_online = [&] {
    return peer_online(*devices[0].home) && peer_online(*devices[1].home);
  };
  if (!devices[0].home->wait_listening(0) ||
      !devices[1].home->wait_listening(0) || !eventually(both_online)) {
    std::fprintf(stderr, "the services did not connect\n%s\n%s\n",
                 a.log(0).c_str(), b.log(0).c_str());
    return 1;
  }
  std::vector<double> totals[2];
  std::printf("ms after the restart: first line / API / session here / session "
              "at the peer / "
              "dead session ended at the peer / change on disk\n");
  for (int round = 1; round <= rounds; ++round) {
    // Odd rounds restart the larger id, even ones the smaller.
    const int which = (round - 1) % 2;
    Device &down = devices[which];
    Device &peer = devices[1 - which];
    down.proc->kill_group(SIGKILL);
    if (!down.proc->wait_exit())
      return 1;
    const std::string name = "change" + std::to_string(round);
    write_text(app_folder(*peer.home) / name,
               "made while the other was down " + std::to_string(round));
    auto scanned = peer.home->ask_one(R"({"action":"scan","app":"test"})");
    if (!scanned || (*scanned)["ok"] != true)
      return 1;
    const std::size_t mark = peer.home->log(peer.run).size();
    const auto t0 = Wall::now();
    down.proc.emplace(down.home->start(++down.run));
    const auto target = app_folder(*down.home) / name;
    const auto until = std::chrono::steady_clock::now() + kPeerEventDeadline;
    while (!std::filesystem::exists(target)) {
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "the change did not arrive\n%s\n",
                     down.home->log(down.run).c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double total =
        std::chrono::duration<double, std::milli>(Wall::now() - t0).count();
    totals[which].push_back(total);
    const std::string here = down.home->log(down.run),
                      there = peer.home->log(peer.run);
    std::printf(
        "round %2d, %s id: %6.0f / %6.0f / %6.0f / %6.0f / %6.0f / %6.0f\n",
        round, which == 0 ? "larger " : "smaller",
        ms_between(t0, stamp_of(here, "Zu Sync ")),
        ms_between(t0, stamp_of(here, "API local en")),
        ms_between(t0, stamp_of(here, "conectado con")),
        ms_between(t0, stamp_of(there, "conectado con", mark)),
        ms_between(t0, stamp_of(there, "desconectado de " + down.shown, mark)),
        total);
    // A slow round shows where it waited (ZUSYNC_LOG=debug says more).
    if (total > 1000)
      std::fprintf(stderr, "restarted:\n%s\npeer:\n%s\n", here.c_str(),
                   there.substr(mark).c_str());
    // The next kill finds the two settled: a session younger than a crossing
    // dial's window (1 s) is kept against a new dial from the same member.
    if (!eventually(both_online))
      return 1;
    std::this_thread::sleep_for(settle);
  }
  for (int which : {0, 1}) {
    auto &t = totals[which];
    if (t.empty())
      continue;
    std::sort(t.begin(), t.end());
    std::printf("restart of the %s id to the change on disk: median %.0f ms "
                "(min %.0f, max %.0f, %zu rounds)\n",
                which == 0 ? "larger" : "smaller", t[t.size() / 2], t.front(),
                t.back(), t.size());
  }
  for (auto &d : devices)
    d.proc->terminate();
  for (auto &d : devices)
    d.proc->wait_exit();
  return 0;
}
