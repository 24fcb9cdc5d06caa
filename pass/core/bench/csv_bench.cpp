// CSV import and export of a large vault file: 50,000 rows, about 10 MB.
// Aims: the import under 1 s, and its peak heap use at most 3 times the file.
// Peak heap is measured by counting every allocation of this program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/csv_texts.hpp"
#include "testing/heap_hooks.hpp"
#include "zu/pass/csv/export.hpp"
#include "zu/pass/csv/import.hpp"
#include "zu/testing/bench.hpp"
#include "vault_bench_support.hpp"

namespace {

using namespace zu::pass;
using zu::testing_heap::PeakMeter;

// Times the CSV import, the bare row reader and the export on the same number of generated logins.
// The two texts are built on first use and kept in function statics, so neither their making nor
// their memory falls inside a measurement. Both imports go through run_import, which sets the time
// against an AES-GCM floor and the peak heap against the file's size.
const int kRows = static_cast<int>(zu::bench::size(50'000, 100));

std::vector<VaultItem> make_items() { return testing_csv::many_logins(kRows); }

std::vector<ExportFolder> make_folders() { return testing_csv::twenty_folders(); }

// The library may call a benchmark function several times while it settles the iteration count;
// the static keeps the text from being generated again, and views into it stay valid.
const zu::SecretString& own_export_text() {
  static const zu::SecretString text = testing_csv::own_export_text(kRows);
  return text;
}

const std::string& chrome_text() {
  static const std::string text = testing_csv::chrome_export_text(kRows);
  return text;
}

void run_import(benchmark::State& state, std::string_view text) {
  double ratio = 0;
  double seconds = 0;
  for (auto _ : state) {
    // A new meter for each round, started before the import, so the peak counts only what this
    // import adds.
    const PeakMeter meter;
    const auto t0 = std::chrono::steady_clock::now();
    auto result = import_file(text, 1'750'000'000'000);
    // Summed by hand because x_floor needs the seconds inside this function; the checks below stay
    // out of this sum.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(result);
    // A failed or incomplete import becomes an error, so that losing rows cannot pass for speed.
    if (!result || result->items.size() != static_cast<std::size_t>(kRows)) state.SkipWithError("import lost rows");
    // Holds the last round's value, not a mean: a 10 MB text with a 25 MB peak gives 2.5.
    ratio = static_cast<double>(meter.peak_above_start()) / static_cast<double>(text.size());
  }
  // The floor: AES-GCM opening as many bytes as the file holds.
  const double floor = zu::pass::bench_support::aes_floor_seconds(text.size());
  state.counters["floor_ms"] = floor * 1e3;
  // Mean seconds per import over the floor: 0.6 s in 3 rounds is 0.2 s, and with a floor of 0.01 s
  // that gives 20.
  state.counters["x_floor"] = seconds / static_cast<double>(state.iterations()) / floor;
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_over_file"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ImportOwnExport50k(benchmark::State& state) { run_import(state, own_export_text().view()); }
BENCHMARK(BM_ImportOwnExport50k)->Unit(benchmark::kMillisecond);

void BM_ImportChrome50k(benchmark::State& state) { run_import(state, chrome_text()); }
BENCHMARK(BM_ImportChrome50k)->Unit(benchmark::kMillisecond);

// Reads the same text as BM_ImportOwnExport50k but stops at the rows, so the difference between
// the two is the cost of making items.
void BM_ReadCsvRows50k(benchmark::State& state) {
  const std::string_view text = own_export_text().view();
  double ratio = 0;
  for (auto _ : state) {
    const PeakMeter meter;
    auto table = parse_csv_rows(text);
    benchmark::DoNotOptimize(table);
    ratio = static_cast<double>(meter.peak_above_start()) / static_cast<double>(text.size());
  }
  state.counters["peak_over_file"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadCsvRows50k)->Unit(benchmark::kMillisecond);

void BM_Export50k(benchmark::State& state) {
  const auto items = make_items();
  const auto folders = make_folders();
  for (auto _ : state) {
    // The text is freed at the end of each round, so its release is timed too.
    auto text = export_items(std::span<const VaultItem>(items), folders);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Export50k)->Unit(benchmark::kMillisecond);

}  // namespace
