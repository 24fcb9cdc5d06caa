// One large file from A to B between two real `zu-sync serve` processes on
// loopback, first over the direct QUIC path, then through the local stand-in
// relay only (A the anchor, B forced onto the relay): MB/s of each, from the
// scan request to the whole file on B, measured in the same run.
// Usage: zu_sync_api_relay_bench [MiB] (default 256). Everything lives below $TMPDIR (or /tmp).
#include <cstdio>
#include <cstring>
#include <random>

#include "../tests/peer_homes.hpp"
#include "zu/net/relay/standin.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using namespace zu::sync::peer_homes;
using Clock = std::chrono::steady_clock;

std::string route_to_peer(const ServeHome& home) {
  auto v = home.ask_one(R"({"action":"devices"})");
  if (!v || !(*v)["devices"].is_array()) return "";
  for (const auto& d : (*v)["devices"])
    if (d["this"] == false && d["online"] == true) return d.value("route", "");
  return "";
}

// The run of one path: MB/s, or a negative value when it failed.
double transfer(const std::string& big, const zu::net::testing::StandinRelay* relay) {
  ServeHome a(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-relay-bench-a"), b(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-relay-bench-b");
  auto ids = make_group_of_two(a, b, free_udp_port(), free_udp_port());
  if (!ids) {
    std::fprintf(stderr, "group: %s\n", ids.error().text().c_str());
    return -1;
  }
  if (relay != nullptr) {
    for (auto* home : {&a, &b}) {
      zu::testing::unset_var(home->env(), "ZUSYNC_STATIC_PEERS");
      zu::testing::set_var(home->env(), "ZUSYNC_STUN", "off");
      zu::testing::set_var(home->env(), "ZUSYNC_RELAY", relay->setting());
    }
    zu::testing::set_var(a.env(), "ZUSYNC_ANCHOR", "1");
    zu::testing::set_var(b.env(), "ZUSYNC_FORCE_RELAY", "1");
  }
  auto pa = a.start(), pb = b.start();
  const std::string want = relay != nullptr ? "relay" : "lan";
  if (!a.wait_listening() || !b.wait_listening() ||
      !eventually([&] { return peer_online(a) && route_to_peer(b) == want; })) {
    std::fprintf(stderr, "the services did not connect (%s)\n%s\n%s\n", want.c_str(), a.log().c_str(), b.log().c_str());
    return -1;
  }
  write_text(app_folder(a) / "large.bin", big);
  const auto t = Clock::now();
  auto scanned = a.ask_one(R"({"action":"scan","app":"test"})", std::chrono::minutes(30));
  if (!scanned || (*scanned)["ok"] != true) return -1;
  const auto to = app_folder(b) / "large.bin";
  if (!eventually(
          [&] {
            std::error_code ec;
            return std::filesystem::file_size(to, ec) == big.size();
          },
          std::chrono::seconds(3600)))
    return -1;
  const double s = std::chrono::duration<double>(Clock::now() - t).count();
  if (sha_hex(read_text(to)) != sha_hex(big)) {
    std::fprintf(stderr, "the copy differs\n");
    return -1;
  }
  return static_cast<double>(big.size()) / 1e6 / s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::string big(mib << 20, '\0');
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const auto v = rng();
    std::memcpy(big.data() + i, &v, 8);
  }
  const double direct = transfer(big, nullptr);
  auto relay = zu::net::testing::StandinRelay::start();
  if (!relay) {
    std::fprintf(stderr, "stand-in relay: %s\n", relay.error().text().c_str());
    return 1;
  }
  const double relayed = transfer(big, relay->get());
  if (direct < 0 || relayed < 0) return 1;
  std::printf("%zu MiB A -> B: direct QUIC %.1f MB/s, through the stand-in relay %.1f MB/s (%.0f%% of direct)\n", mib,
              direct, relayed, 100.0 * relayed / direct);
  return 0;
}
