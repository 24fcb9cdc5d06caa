// The list of current codes is rebuilt every second while it is shown: all the
// items' settings parsed and one code each. Aim: 5,000 items under 5 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zu/pass/otp/totp.hpp"
#include "zu/testing/bench.hpp"

namespace zu::pass {
namespace {

// Builds items whose code settings rotate through four written forms, then times turning all of
// them into current codes. Settings are parsed afresh in every round, as nothing is carried over
// between rounds but the clock. With 5,000 items each form occurs 1,250 times.
std::vector<VaultItem> make_items(std::size_t n) {
  const char* forms[] = {
      "otpauth://totp/ACME%20Co:alice%40example.com?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=ACME&digits=6",
      "otpauth://totp/Bank:bob?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA&algorithm=SHA256&digits=8",
      "JBSW Y3DP EHPK 3PXP",
      "steam://GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
  };
  std::vector<VaultItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i].id = "item-" + std::to_string(i);
    items[i].name = SecretString("Item " + std::to_string(i));
    // The login part is optional and must exist before its members are set.
    items[i].login.emplace();
    items[i].login->username = SecretString("user" + std::to_string(i));
    items[i].login->totp = SecretString(forms[i % 4]);
  }
  return items;
}

void BM_TotpAll(benchmark::State& state) {
  const auto items = make_items(static_cast<std::size_t>(state.range(0)));
  std::int64_t now = 1'700'000'000'000;
  for (auto _ : state) {
    std::vector<TotpEntry> rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
      // An item that yields no code is left out of the rows, though the rate below still counts
      // it.
      if (auto row = totp_code_now_from_setting(item, now)) rows.push_back(std::move(*row));
    }
    benchmark::DoNotOptimize(rows.data());
    // One second per round. The start lies 20 s into a 30-second step, so the tenth advance brings
    // new codes.
    now += 1000;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TotpAll)->Arg(zu::bench::size(5000))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zu::pass
