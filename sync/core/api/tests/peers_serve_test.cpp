// Two real `zu-sync serve` processes on 127.0.0.1, separate homes and roots,
// static peers at each other, mDNS off, one group laid down beforehand by the
// node's own calls: files, edits and deletions travel both ways, and the
// sessions resume, settle duplicates and stay single.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <fstream>
#include <random>

#include "serve_home.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/testing/executor.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using serve_home::ServeHome;

// A UDP port nobody holds now, for the static peer lists.
std::uint16_t free_udp_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string sha_hex(std::string_view bytes) {
  return hex_encode(crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = zu::testing::kEventDeadline) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

EngineConfig config_for(const ServeHome& home, std::string name) {
  EngineConfig c;
  c.data_dir = home.path() / "home";
  c.root = home.root();
  c.name = std::move(name);
  c.api_socket = home.sock();
  return c;
}

AppRef app_ref(std::string_view id) {
  const auto m = find_app_manifest(id);
  return AppRef{m->id, m->dir};
}

// Two devices of one group, both with the test folder (and the vault's) on.
class TwoPeers : public ::testing::Test {
 protected:
  ServeHome a{ZU_SYNC_PROGRAM, "zu-peer-a"};
  ServeHome b{ZU_SYNC_PROGRAM, "zu-peer-b"};
  std::uint16_t port_a = free_udp_port();
  std::uint16_t port_b = free_udp_port();
  std::string id_a, id_b;
  std::optional<zu::testing::Process> proc_a, proc_b;
  int run_a = 0, run_b = 0;

  void SetUp() override {
    BlockingPool pool(2);
    auto na = node_open(config_for(a, "alfa"), pool);
    auto nb = node_open(config_for(b, "beta"), pool);
    ASSERT_TRUE(na && nb);
    ASSERT_TRUE(node_create_group(**na));
    auto info = node_own_device_info(**nb);
    ASSERT_TRUE(info);
    ASSERT_TRUE(node_admit_device(**na, *info));
    auto payload = node_pair_payload(**na);
    ASSERT_TRUE(payload);
    ASSERT_TRUE(node_adopt_group(**nb, std::move(*payload), (*na)->key_hex));
    for (auto* n : {&*na, &*nb})
      for (const char* app : {"test", "pass"}) ASSERT_TRUE(node_set_folder_enabled(**n, app_ref(app), true));
    id_a = (*na)->device_id;
    id_b = (*nb)->device_id;
    for (auto [home, mine, theirs] : {std::tuple{&a, port_a, port_b}, std::tuple{&b, port_b, port_a}}) {
      zu::testing::set_var(home->env(), "ZUSYNC_PORT", std::to_string(mine));
      zu::testing::set_var(home->env(), "ZUSYNC_STATIC_PEERS", "127.0.0.1:" + std::to_string(theirs));
      zu::testing::set_var(home->env(), "ZUSYNC_SUMMARY_SECS", "1");
      zu::testing::set_var(home->env(), "ZUSYNC_SCAN_SECS", "3600");
    }
  }

  void TearDown() override {
    for (auto* p : {&proc_a, &proc_b})
      if (*p) {
        (*p)->terminate();
        (*p)->wait_exit();
      }
  }

  void start_a() {
    proc_a.emplace(a.start(++run_a));
    ASSERT_TRUE(a.wait_listening(run_a)) << a.log(run_a);
  }
  void start_b() {
    proc_b.emplace(b.start(++run_b));
    ASSERT_TRUE(b.wait_listening(run_b)) << b.log(run_b);
  }
  void start_both() {
    start_a();
    start_b();
  }

  static bool connected(const ServeHome& home, const std::string& peer) {
    auto v = home.ask_one(R"({"action":"devices"})");
    if (!v) return false;
    const auto& devices = (*v)["devices"];
    if (!devices.is_array()) return false;
    for (const auto& d : devices)
      if (d["this"] == false && d["online"] == true) return true;
    (void)peer;
    return false;
  }

  static void scan(const ServeHome& home, std::string_view app = "test") {
    auto v = home.ask_one(R"({"action":"scan","app":")" + std::string(app) + R"("})");
    ASSERT_TRUE(v);
    ASSERT_EQ((*v)["ok"], true) << v->dump();
  }

  std::filesystem::path folder(const ServeHome& home, std::string_view app = "test") const {
    return home.root() / find_app_manifest(app)->dir;
  }
};

TEST_F(TwoPeers, FilesEditsAndDeletionsTravelBothWays) {
  start_both();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); })) << a.log(run_a) << b.log(run_b);

  // 20 MB of bytes that do not repeat.
  std::string big(20'000'000, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const auto v = rng();
    std::memcpy(big.data() + i, &v, 8);
  }
  write_text(folder(a) / "big.bin", big);
  write_text(folder(a) / "sub/note.txt", "hola");
  scan(a);
  const auto want = sha_hex(big);
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(folder(b) / "big.bin") && sha_hex(read_text(folder(b) / "big.bin")) == want &&
           read_text(folder(b) / "sub/note.txt") == "hola";
  })) << b.log(run_b);

  // A deletion on B reaches A.
  std::filesystem::remove(folder(b) / "sub/note.txt");
  scan(b);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(folder(a) / "sub/note.txt"); })) << a.log(run_a);
  EXPECT_TRUE(std::filesystem::exists(folder(a) / "big.bin"));

  // The vault's folder travels too.
  write_text(folder(a, "pass") / "zupass-vault.zupass", "vault bytes");
  scan(a, "pass");
  ASSERT_TRUE(eventually([&] { return read_text(folder(b, "pass") / "zupass-vault.zupass") == "vault bytes"; }))
      << b.log(run_b);
}

TEST_F(TwoPeers, SimultaneousEditsSettleOnTheSameWinnerAndCopy) {
  start_both();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); }));
  write_text(folder(a) / "doc.txt", "base");
  scan(a);
  ASSERT_TRUE(eventually([&] { return read_text(folder(b) / "doc.txt") == "base"; }));
  // Both edit before either hears of the other.
  proc_b->terminate();
  proc_b->wait_exit();
  write_text(folder(a) / "doc.txt", "from alfa");
  write_text(folder(b) / "doc.txt", "from beta, longer");
  scan(a);
  start_b();
  scan(b);
  const auto listing = [](const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename().string().rfind(".zusync-", 0) != 0)
        out[e.path().filename().string()] = read_text(e.path());
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    const auto la = listing(folder(a)), lb = listing(folder(b));
    return la.size() == 2 && la == lb;
  })) << a.log(run_a) << b.log(run_b);
  const auto both = listing(folder(a));
  std::set<std::string> contents;
  for (const auto& [name, text] : both) contents.insert(text);
  EXPECT_EQ(contents, (std::set<std::string>{"from alfa", "from beta, longer"}));
  EXPECT_TRUE(both.contains("doc.txt"));
}

}  // namespace
}  // namespace zu::sync
