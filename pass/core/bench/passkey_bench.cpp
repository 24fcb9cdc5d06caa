// Creating a passkey (key generation) and signing an assertion run while the
// browser waits. Aim: each under 5 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "zu/pass/webauthn/authenticator.hpp"

namespace zu::pass {
namespace {

// Times the two passkey operations on one fixed request for example.com. Creation makes a new
// passkey in every round, while signing reuses a single passkey made before its loop; both build
// their client data JSON inside the loop, so that cost is included.
PasskeyCreateRequest request() {
  PasskeyCreateRequest r;
  r.rp_id = "example.com";
  r.rp_name = "Example";
  r.user_id = std::vector<std::uint8_t>(32, 7);
  r.user_name = "alice@example.com";
  r.user_display_name = "Alice";
  return r;
}

void BM_PasskeyCreate(benchmark::State& state) {
  const auto req = request();
  const std::vector<std::uint8_t> challenge(32, 1);
  for (auto _ : state) {
    auto created = passkey_create(req, build_client_data_json("webauthn.create", challenge, "https://example.com"),
                                  1'700'000'000'000);
    benchmark::DoNotOptimize(created);
  }
}
// Shown in microseconds, so the 5 ms aim reads as 5,000.
BENCHMARK(BM_PasskeyCreate)->Unit(benchmark::kMicrosecond);

void BM_PasskeyGet(benchmark::State& state) {
  const std::vector<std::uint8_t> challenge(32, 1);
  // Untimed set-up: only the passkey is used afterwards, so empty client data and time 0 will do.
  const auto created = passkey_create(request(), "{}", 0);
  // Without this check the loop would dereference a failed result.
  if (!created) {
    state.SkipWithError("create failed");
    return;
  }
  for (auto _ : state) {
    auto assertion =
        passkey_get(created->passkey, build_client_data_json("webauthn.get", challenge, "https://example.com"));
    benchmark::DoNotOptimize(assertion);
  }
}
BENCHMARK(BM_PasskeyGet)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zu::pass
