// Item-tool costs on the browser's paths: matching a page against every stored
// address (aim: 10,000 addresses under 10 ms) and the one-time parse of the
// public suffix list (aim: under 20 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zu/pass/itemtools/card.hpp"
#include "zu/pass/itemtools/public_suffix.hpp"
#include "zu/pass/itemtools/site_match.hpp"
#include "zu/testing/bench.hpp"

namespace {

using namespace zu::pass;

// Times the item tools one at a time, with their inputs prepared before the timed loop. Site
// matching runs one page against a whole list of saved addresses, as filling a page would; the
// other benchmarks repeat a single call.
void BM_UriMatchesPage10k(benchmark::State& state) {
  std::vector<std::string> saved;
  const long n = zu::bench::size(10000, 100);
  saved.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    // Mixes a full address, a bare host, one with user, capitals and port, and an app address. The
    // page's 42 falls in case 2 (42 % 4 = 2), so no saved address names site42.com.
    switch (i % 4) {
      case 0: saved.push_back("https://www.site" + std::to_string(i) + ".com/login?next=/home"); break;
      case 1: saved.push_back("shop" + std::to_string(i) + ".example.co.uk"); break;
      case 2: saved.push_back("http://user@Host" + std::to_string(i) + ".ORG:8080/"); break;
      default: saved.push_back("androidapp://com.example.app" + std::to_string(i)); break;
    }
  }
  const std::string page = "https://accounts.site42.com/signin";
  for (auto _ : state) {
    int matches = 0;
    for (const auto& s : saved) matches += uri_matches_page(s, page);
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(BM_UriMatchesPage10k)->Unit(benchmark::kMillisecond);

void BM_PublicSuffixListParse(benchmark::State& state) {
  // Calls the parser itself, so each round reads the whole list again.
  for (auto _ : state) benchmark::DoNotOptimize(parse_public_suffix_list());
}
BENCHMARK(BM_PublicSuffixListParse)->Unit(benchmark::kMillisecond);

void BM_RpIdCheck(benchmark::State& state) {
  (void)public_suffix_rules();
  // The rules were fetched before the loop, which keeps first-use work out of the timing. The
  // suffix co.uk has two labels, so example.co.uk is the shortest valid id here.
  for (auto _ : state) benchmark::DoNotOptimize(is_rp_id_valid_for_host("example.co.uk", "login.example.co.uk"));
}
BENCHMARK(BM_RpIdCheck);

void BM_CardSummary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(card_summary("4111 1111 1111 1234"));
}
BENCHMARK(BM_CardSummary);

}  // namespace

