// Folding the group log: a log of 1,000 records over 100 devices (genesis,
// adds, proposals, revocations and keys records), folded as every
// application of the log does. Aim: under 10 ms a fold. "cold" clears the
// cache of signature verdicts first, so every record is verified again.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "zu/encoding.hpp"
#include "zu/net/identity.hpp"
#include "zu/sync/node/group_sign.hpp"
#include "zu/sync/node/group_state.hpp"
#include "zu/testing/bench.hpp"

namespace zu::sync {
namespace {

Record signed_by(const net::DeviceIdentity& id, Body body) {
  auto r = sign_group_record(id, std::move(body));
  if (!r) std::abort();
  return std::move(*r);
}

struct Log {
  std::vector<Record> records;

  explicit Log(long devices, long total) {
    std::vector<net::DeviceIdentity> ids;
    std::vector<std::string> keys;
    for (long i = 0; i < devices; ++i) {
      auto id = net::generate_device_identity();
      if (!id) std::abort();
      keys.push_back(hex_encode(id->public_key));
      ids.push_back(std::move(*id));
    }
    const std::string group(32, 'a');
    auto info = [&](long i) { return DeviceInfo{keys[i], std::string(64, 'b'), "device " + std::to_string(i), "linux", true}; };
    records.push_back(signed_by(ids[0], Body{Body::Genesis{group, info(0), 1}}));
    for (long i = 1; i < devices; ++i) records.push_back(signed_by(ids[0], Body{Body::Add{group, info(i), i}}));
    // A tenth of the devices is revoked, by device 0 on device 1's proposal.
    for (long i = devices - devices / 10; i < devices; ++i) {
      const Record p = signed_by(ids[1], Body{Body::Propose{group, keys[i], 1000 + i}});
      records.push_back(p);
      records.push_back(signed_by(ids[0], Body{Body::Revoke{group, keys[i], group_record_id(p), {}, 2000 + i}}));
    }
    // The rest: keys records with a few shares each, and open proposals.
    for (long n = 0; static_cast<long>(records.size()) < total; ++n) {
      if (n % 2 == 0) {
        Body::Keys k{group, static_cast<std::uint32_t>(n + 2), std::string(16, 'c'), {}, 3000 + n};
        for (long s = 0; s < 5; ++s) k.shares.emplace(keys[(n + s) % devices], std::string(140, 'A'));
        records.push_back(signed_by(ids[n % 3], Body{std::move(k)}));
      } else {
        records.push_back(signed_by(ids[2 + n % 5], Body{Body::Propose{group, keys[3 + n % (devices - devices / 10 - 3)], 4000 + n}}));
      }
    }
  }
};

const Log& the_log() {
  static const Log log(zu::bench::size(100, 12), zu::bench::size(1000, 60));
  return log;
}

void BM_FoldWarm(benchmark::State& state) {
  const auto& log = the_log();
  benchmark::DoNotOptimize(group_fold_log(log.records));
  for (auto _ : state) {
    auto g = group_fold_log(log.records);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(log.records.size()));
}
BENCHMARK(BM_FoldWarm)->Unit(benchmark::kMillisecond);

void BM_FoldCold(benchmark::State& state) {
  const auto& log = the_log();
  for (auto _ : state) {
    group_fold_forget_verdicts();
    auto g = group_fold_log(log.records);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(log.records.size()));
}
BENCHMARK(BM_FoldCold)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zu::sync
