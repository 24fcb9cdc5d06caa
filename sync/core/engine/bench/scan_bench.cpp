// The folder scan over many small files: the first scan (every file chunked,
// sealed, stored and recorded), a rescan with nothing changed (one lstat per
// file and one query), and a rescan after a few files changed. Peak memory is
// the process's maximum resident set (getrusage).
// Usage: zu_sync_engine_scan_bench [files, default 100000] [folder, default /tmp].
// Everything lives in a fresh folder below it and is removed at the end.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_engine.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/scan.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zu::sync;
  const long files = argc > 1 ? std::atol(argv[1]) : 100'000;
  const fs::path under = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  BenchEngine bench(under, "zu-scan-bench", new_group_keys(), "devbench");
  FolderEngine& engine = bench.engine();
  const EngineConfig& config = bench.config();
  const AppManifest app = *find_app_manifest("test");
  const fs::path dir = config.root / app.dir;

  // 100 files per folder, a few hundred bytes each, all different.
  auto t0 = Clock::now();
  for (long i = 0; i < files; ++i) {
    const fs::path p = dir / ("d" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".txt");
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "small file number " << i << " " << std::string(200 + i % 300, 'x');
  }
  std::printf("files written: %ld in %.2f s\n", files, seconds_since(t0));
  const double rss_before = peak_rss_mib();

  auto run = [&](const char* what) {
    const auto t = Clock::now();
    auto s = engine_scan_folder(engine, app);
    const double secs = seconds_since(t);
    if (!s) {
      std::fprintf(stderr, "%s: %s\n", what, s.error().text().c_str());
      std::exit(1);
    }
    std::printf("%-22s %8.2f s  new %llu changed %llu deleted %llu held %llu unstable %llu  peak RSS %.1f MiB\n",
                what, secs, static_cast<unsigned long long>(s->new_files),
                static_cast<unsigned long long>(s->changed), static_cast<unsigned long long>(s->deleted),
                static_cast<unsigned long long>(s->held), static_cast<unsigned long long>(s->unstable),
                peak_rss_mib());
  };
  run("first scan");
  run("rescan, unchanged");
  for (long i = 0; i < files; i += files / 10 > 0 ? files / 10 : 1)
    std::ofstream(dir / ("d" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".txt"),
                  std::ios::binary | std::ios::app)
        << " changed";
  run("rescan, 10 changed");
  std::printf("peak RSS before the scans %.1f MiB, at the end %.1f MiB\n", rss_before, peak_rss_mib());

  return 0;
}
