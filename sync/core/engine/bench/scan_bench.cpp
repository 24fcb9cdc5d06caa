// The folder scan over many small files: the first scan (every file chunked,
// sealed, stored and recorded), a rescan with nothing changed (one lstat per
// file and one query), and a rescan after a few files changed. Peak memory is
// the process's maximum resident set (getrusage).
// Usage: zu_sync_engine_scan_bench [files, default 100000] [folder, default
// the temporary folder]. Files are 1 KiB each; everything lives in a fresh
// folder below it and is removed at the end. The disk's pace for the same
// bytes (dd conv=fsync) is printed beside.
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
  const auto args = bench_arguments(argc, argv, 2, "[files, default 100000] [folder]");
  const long files = args.size() > 0 ? static_cast<long>(bench_count(args[0], "files")) : 100'000;
  const fs::path under = args.size() > 1 ? fs::path(args[1]) : fs::temp_directory_path();
  BenchEngine bench(under, "zu-scan-bench", new_group_keys(), "devbench");
  FolderEngine& engine = bench.engine();
  const EngineConfig& config = bench.config();
  const AppManifest app = *find_app_manifest("test");
  const fs::path dir = config.root / app.dir;

  // 100 files per folder, 1 KiB each, all different.
  auto t0 = Clock::now();
  // Appended piecewise: g++ 12 -O3 warns falsely (-Wrestrict) on "d" + to_string.
  auto path_of = [&](long i) {
    std::string folder = "d";
    folder += std::to_string(i / 100);
    std::string name = "file-";
    name += std::to_string(i);
    name += ".txt";
    return dir / folder / name;
  };
  for (long i = 0; i < files; ++i) {
    const fs::path p = path_of(i);
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    std::string content = "small file number " + std::to_string(i) + " ";
    content.resize(1024, 'x');
    std::ofstream(p, std::ios::binary) << content;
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
    std::ofstream(path_of(i), std::ios::binary | std::ios::app) << " changed";
  run("rescan, 10 changed");
  std::printf("peak RSS before the scans %.1f MiB, at the end %.1f MiB\n", rss_before, peak_rss_mib());
  std::printf("disk: dd of the same %ld KiB, conv=fsync: %.2f s\n", files,
              dd_fsync_seconds(under, static_cast<std::uint64_t>(files) * 1024));

  return 0;
}
