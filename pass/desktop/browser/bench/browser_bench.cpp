// A sealed "match" from a paired extension at 10,000 items, answered through
// the native-messaging host (its own process: length-prefixed frames on pipes,
// then the socket) and, for reference, straight on the socket, plus the inner
// command alone. Aim: the round trip through the host under 10 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "channel_fixture.hpp"
#include "zu/pass/browser/native_host.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/testing/bench.hpp"
#include "zu/testing/built_path.hpp"

extern char** environ;

namespace zu::test {
namespace {

using json::Value;

// Builds login number i with values derived from i, so apart from the random id the vault has the
// same contents on each run.
pass::VaultItem bench_item(long i) {
  pass::VaultItem it;
  it.id = pass::new_uuid_v4_string();
  it.type = pass::ItemType::Login;
  it.name = SecretString("Site " + std::to_string(i));
  it.login.emplace();
  it.login->username = SecretString("user" + std::to_string(i) + "@example.com");
  it.login->password = SecretString("pw-" + std::to_string(i * 7919));
  // One site in a hundred is the page's, so a match lists a hundred logins.
  std::string host = i % 100 == 0 ? "shop.example.com" : "site" + std::to_string(i) + ".example.org";
  it.login->uris.push_back(SecretString("https://" + host + "/login"));
  return it;
}

// The host process with pipes on both ends.
struct Host {
  pid_t pid = -1;
  int to_host = -1, from_host = -1;
  Host() {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions below clear
    // the flag on descriptors 0 and 1 only. A child holding its own copy of in[1] would never see
    // end of file on its input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string probe = zu::testing::built_path(ZU_HOST_PROBE), none = "-";
    char* argv[] = {probe.data(), none.data(), nullptr};
    if (posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_host = in[1];
    from_host = out[0];
  }
  // Closes the pipes before waiting, so the host can see end of file on its input before this
  // process blocks on its exit.
  ~Host() {
    ::close(to_host);
    ::close(from_host);
    int st;
    ::waitpid(pid, &st, 0);
  }
  // Sends one framed message and blocks until one reply arrives, so a call never leaves a reply
  // queued for the next. Any failure aborts, as a broken exchange has no useful time.
  Value round_trip(const Value& message) {
    if (!pass::browser::write_native_message(to_host, json::write(message))) std::abort();
    auto got = pass::browser::read_native_message(from_host);
    if (!got || !std::holds_alternative<std::vector<std::uint8_t>>(*got)) std::abort();
    auto& b = std::get<0>(*got);
    return json::parse(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())).value();
  }
};

// Setup shared by the benchmarks. The vault is filled before the channel starts, and the extension
// is paired before the host process is spawned.
struct Bench {
  ChannelFixture f;
  std::unique_ptr<LineClient> client;
  TestExtension ext;
  std::unique_ptr<Host> host;
  explicit Bench(long n) {
    f.open_saved_vault();
    {
      std::vector<pass::VaultItem> items;
      for (long i = 0; i < n; ++i) items.push_back(bench_item(i));
      // Held only to the end of this block, so it is free again before f.start().
      std::lock_guard lock(f.h.state->session_mutex);
      pass::put_vault_items(*f.h.state->session.vault, std::move(items), pass::now_unix_ms());
    }
    f.start();
    client = std::make_unique<LineClient>();
    if (!pair_and_approve(f, *client, ext)) std::abort();
    host = std::make_unique<Host>();
  }
  // Seals a new request on each call, so the loops that use it also time the sealing, and check
  // adds the opening.
  Value match_request() { return ext.seal({{"cmd", "match"}, {"url", "https://shop.example.com/cart"}}, 1); }
  void check(const Value& res, long n) {
    auto inner = ext.open(res);
    // Items 0, 100, 200 and so on match, so the count is n / 100 rounded up: 10,000 items give
    // 100, and 250 would give 3.
    if (!inner || (*inner)["items"].size() != static_cast<std::size_t>((n + 99) / 100)) std::abort();
  }
};

Bench& bench() {
  // Built on the first call, which each benchmark makes before its timed loop, so the setup is not
  // measured. n must come from the same size call, or check would expect the wrong count.
  static Bench b(zu::bench::size(10000));
  return b;
}

void BM_MatchThroughHost(benchmark::State& state) {
  Bench& b = bench();
  long n = zu::bench::size(10000);
  for (auto _ : state) b.check(b.host->round_trip(b.match_request()), n);
  state.counters["items"] = static_cast<double>(n);
}
BENCHMARK(BM_MatchThroughHost)->Unit(benchmark::kMillisecond);

void BM_MatchOnSocket(benchmark::State& state) {
  Bench& b = bench();
  long n = zu::bench::size(10000);
  for (auto _ : state) {
    // Uses the connection that did the pairing, without the host process and its pipes.
    if (!b.client->send(b.match_request())) std::abort();
    b.check(b.client->value().value(), n);
  }
}
BENCHMARK(BM_MatchOnSocket)->Unit(benchmark::kMillisecond);

void BM_MatchCommandAlone(benchmark::State& state) {
  Bench& b = bench();
  Value req{{"cmd", "match"}, {"url", "https://shop.example.com/cart"}};
  // Calls the handler directly with the plain request, leaving out sealing, framing and the
  // socket. DoNotOptimize keeps the unused result from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(pass::handle_browser_request(*b.f.h.state, *b.f.bridge, req, b.ext.pid()));
}
BENCHMARK(BM_MatchCommandAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zu::test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::_Exit(0);  // the channel's threads and the waiting host end with the process
}
