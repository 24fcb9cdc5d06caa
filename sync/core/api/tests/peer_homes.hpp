// Test and benchmark support: two homes of real `zu-sync serve` processes
// made members of one group beforehand by the node's own calls (the founding
// device admits the other, which adopts the group), with the test and vault
// folders enabled on both and each one's static peer the other's port.
// Used by one thread.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "serve_home.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/testing/ports.hpp"
#include "zu/testing/wait.hpp"

namespace zu::sync::peer_homes {

using namespace std::chrono_literals;
using serve_home::ServeHome;

// What a test waits at most for an event of the two services.
inline constexpr std::chrono::milliseconds kPeerEventDeadline{60'000};

using zu::testing::free_udp_port;

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string sha_hex(std::string_view bytes) {
  return hex_encode(crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Asks the services only every 50 ms: each question is a request to a process.
template <class F>
inline bool eventually(F&& f, std::chrono::milliseconds limit = kPeerEventDeadline) {
  return zu::testing::eventually(std::forward<F>(f), limit, 50ms);
}

inline EngineConfig config_for(const ServeHome& home, std::string name) {
  EngineConfig c;
  c.data_dir = home.path() / "home";
  c.root = home.root();
  c.name = std::move(name);
  c.api_socket = home.sock();
  return c;
}

inline AppRef app_ref(std::string_view id) {
  const auto m = find_app_manifest(id);
  return AppRef{m->id, m->dir};
}


// (device id of a, device id of b).
inline Result<std::pair<std::string, std::string>> make_group_of_two(ServeHome& a, ServeHome& b, std::uint16_t port_a,
                                                                    std::uint16_t port_b) {
  BlockingPool pool(2);
  auto na = ZU_TRY(node_open(config_for(a, "alfa"), pool));
  auto nb = ZU_TRY(node_open(config_for(b, "beta"), pool));
  ZU_TRY(node_create_group(*na));
  ZU_TRY(node_admit_device(*na, ZU_TRY(node_own_device_info(*nb))));
  ZU_TRY(node_adopt_group(*nb, ZU_TRY(node_pair_payload(*na)), na->key_hex));
  for (auto* n : {&na, &nb})
    for (const char* app : {"test", "pass"}) ZU_TRY(node_set_folder_enabled(**n, app_ref(app), true));
  for (auto [home, mine, theirs] : {std::tuple{&a, port_a, port_b}, std::tuple{&b, port_b, port_a}}) {
    zu::testing::set_var(home->env(), "ZUSYNC_PORT", std::to_string(mine));
    zu::testing::set_var(home->env(), "ZUSYNC_STATIC_PEERS", "127.0.0.1:" + std::to_string(theirs));
  }
  return std::pair{na->device_id, nb->device_id};
}

// Whether the device list shows another device online.
inline bool peer_online(const ServeHome& home) {
  auto v = home.ask_one(R"({"action":"devices"})");
  if (!v || !(*v)["devices"].is_array()) return false;
  for (const auto& d : (*v)["devices"])
    if (d["this"] == false && d["online"] == true) return true;
  return false;
}

// For the benchmarks: a group of two laid down, both services started and
// connected to each other; none (with the reason on stderr) when they did not.
inline std::optional<std::pair<zu::testing::Process, zu::testing::Process>> start_connected_pair(ServeHome& a,
                                                                                                  ServeHome& b) {
  auto ids = make_group_of_two(a, b, free_udp_port(), free_udp_port());
  if (!ids) {
    std::fprintf(stderr, "group: %s\n", ids.error().text().c_str());
    return std::nullopt;
  }
  auto pa = a.start(), pb = b.start();
  if (!a.wait_listening() || !b.wait_listening() || !eventually([&] { return peer_online(a) && peer_online(b); })) {
    std::fprintf(stderr, "the services did not connect\n%s\n%s\n", a.log().c_str(), b.log().c_str());
    return std::nullopt;
  }
  return std::pair{std::move(pa), std::move(pb)};
}

inline std::filesystem::path app_folder(const ServeHome& home, std::string_view app = "test") {
  return home.root() / find_app_manifest(app)->dir;
}

}  // namespace zu::sync::peer_homes
