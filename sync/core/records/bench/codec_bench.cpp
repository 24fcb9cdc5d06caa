// Encode and decode of one index page of 500 sealed records, and of the
// FileRec text that each of them seals; counters give records per second.
// Decoding a largest frame whose bulk the record skips gives bytes per second
// and the peak heap over the frame's size (this binary counts the heap).
#include <benchmark/benchmark.h>

#include "zu/sync/file_records.hpp"
#include "zu/sync/frame.hpp"
#include "zu/sync/msg.hpp"
#include "zu/testing/heap_counter.hpp"

namespace {

using namespace zu::sync;

constexpr int kPage = 500;

FileRec sample_file(int k) {
  FileRec r;
  r.folder = "pass";
  r.path = "dir/file-" + std::to_string(k) + ".txt";
  r.size = 3u * 65536u;
  r.sha = std::string(64, 'a');
  for (int c = 0; c < 3; ++c) r.chunks.push_back({std::string(64, static_cast<char>('0' + c)), 65536});
  r.vv = {{"DEVICEAAAA", 7}, {"deviceb", static_cast<std::uint64_t>(k)}};
  r.by = "DEVICEAAAA";
  r.at = 1767225600000 + k;
  r.seq = k;
  return r;
}

Msg sample_page() {
  Msg::Index page;
  for (int k = 0; k < kPage; ++k) {
    WireRec w;
    w.folder = "pass";
    w.fid = std::string(64, 'f');
    w.seq = k + 1;
    // A sealed FileRec of ~450 bytes is ~650 Base64 characters.
    w.sealed = std::string(648, 'Q') + "==";
    page.recs.push_back(std::move(w));
  }
  page.last = kPage;
  return Msg{std::move(page)};
}

void BM_EncodeIndexPage(benchmark::State& state) {
  const Msg page = sample_page();
  std::string out;
  for (auto _ : state) {
    out.clear();
    msg_serialize(page, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["records/s"] = benchmark::Counter(double(kPage), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeIndexPage);

void BM_DecodeIndexPage(benchmark::State& state) {
  std::string body;
  msg_serialize(sample_page(), body);
  for (auto _ : state) {
    auto m = msg_deserialize(body);
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.counters["records/s"] = benchmark::Counter(double(kPage), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeIndexPage);

// A 16 MiB want frame: one field, then a long array in a member it skips.
void BM_DecodeLargestFrame(benchmark::State& state) {
  std::string body = R"({"t":"want","since":7,"x":[0)";
  while (body.size() + 4 <= MAX_MSG_FRAME_LEN) body.append(",0");
  body.append("]}");
  const std::size_t peak = zu::testing::peak_heap_during([&] {
    auto m = msg_deserialize(body);
    if (!m) state.SkipWithError(m.error().text().c_str());
  });
  for (auto _ : state) {
    auto m = msg_deserialize(body);
    benchmark::DoNotOptimize(m);
  }
  state.counters["peak/frame"] = static_cast<double>(peak) / static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeLargestFrame)->Unit(benchmark::kMillisecond);

void BM_EncodeFileRecs(benchmark::State& state) {
  std::vector<FileRec> recs;
  for (int k = 0; k < kPage; ++k) recs.push_back(sample_file(k));
  std::string out;
  for (auto _ : state) {
    for (const auto& r : recs) {
      out.clear();
      file_rec_to_json_bytes(r, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["records/s"] = benchmark::Counter(double(kPage), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EncodeFileRecs);

void BM_DecodeFileRecs(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int k = 0; k < kPage; ++k) {
    texts.emplace_back();
    file_rec_to_json_bytes(sample_file(k), texts.back());
  }
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto r = file_rec_from_json_string(t);
      if (!r) state.SkipWithError(r.error().text().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["records/s"] = benchmark::Counter(double(kPage), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeFileRecs);

}  // namespace
