// Applying received records of small files, as a first sync from another
// device does: the chunks are already in the store, the records come in
// index pages of 500. Usage: zu_sync_engine_apply_bench [files] [dir]
// (default 100000 files under the temporary folder). Aim: 100,000 in < 60 s
// on disk. The disk's pace for the same bytes (dd conv=fsync) is printed beside.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_engine.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/store/chunk_batch.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/keyring.hpp"
#include "zu/sync/store/peer_rows.hpp"

using namespace zu::sync;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench_arguments(argc, argv, 2, "[files, default 100000] [folder]");
  const long n = args.size() > 0 ? static_cast<long>(bench_count(args[0], "files")) : 100000;
  const fs::path under = args.size() > 1 ? fs::path(args[1]) : fs::temp_directory_path();
  const Keyring ring = new_group_keys();
  // The engine runs as devaaaa while the records name devbbbb, so they count as changes from
  // another device.
  BenchEngine bench(under, "zu-apply-bench", ring, "devaaaa");
  FolderEngine* engine = &bench.engine();
  const AppManifest app = *find_app_manifest("test");
  {
    // The lock is held for this block only, so it is free again before the records are applied.
    auto g = engine->lock_db();
    if (!db_set_folder_enabled(g.db, app.id, true, 1)) return 1;
  }

  auto t0 = std::chrono::steady_clock::now();
  std::vector<FileRec> recs;
  recs.reserve(static_cast<std::size_t>(n));
  std::uint64_t bytes = 0;
  ChunkBatch chunks(engine->store());
  for (long i = 0; i < n; ++i) {
    const std::string content = "small file number " + std::to_string(i) + "\n";
    const auto plain = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    FileRec r;
    r.folder = app.id;
    // Spreads the files over 100 folders: file 12345 becomes d45/f12345.txt.
    r.path = "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
    r.size = content.size();
    r.sha = zu::hex_encode(zu::crypto::sha256(content));
    const std::string id = chunk_id(ring, plain);
    if (!chunks.put(ring, id, plain)) return 1;
    bytes += content.size();
    // Each file is one chunk holding the whole content, so both sizes agree: file 7 has 20 bytes.
    r.chunks = {ChunkRef{id, static_cast<std::uint32_t>(content.size())}};
    // Version and sequence both count from 1 in the order made, so no record repeats another's.
    r.vv = {{"devbbbb", static_cast<std::uint64_t>(i + 1)}};
    r.by = "devbbbb";
    r.at = 1'700'000'000'000 + i;
    r.seq = i + 1;
    recs.push_back(std::move(r));
  }
  // Writes out what the batch still holds; the records must not be applied before their chunks are
  // in the store, and the setup time includes it.
  if (!chunks.flush()) return 1;
  std::printf("setup: %ld chunks stored in %.1f s\n", n, seconds_since(t0));

  t0 = std::chrono::steady_clock::now();
  // Cuts pages of at most 500: 1,200 records give 0-499, 500-999 and 1000-1199. The copying into
  // pages falls within the measured time.
  for (std::size_t at = 0; at < recs.size(); at += 500) {
    std::vector<FileRec> page(recs.begin() + static_cast<long>(at),
                              recs.begin() + static_cast<long>(std::min(recs.size(), at + 500)));
    auto r = engine_ingest_remote_records(*engine, "devbbbb", page);
    if (!r) {
      std::fprintf(stderr, "ingest: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  const double took = seconds_since(t0);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, hence the division by 1024. The peak covers the whole process,
  // setup included, while the rate covers applying alone.
  std::printf("applied %ld records in %.1f s (%.0f/s; aim: 100,000 in < 60 s), peak RSS %.1f MiB\n", n, took,
              static_cast<double>(n) / took, static_cast<double>(ru.ru_maxrss) / 1024.0);
  // dd writes whole MiB, so the total is rounded up; a negative time means it failed.
  std::printf("disk: dd of the same %llu bytes, conv=fsync: %.2f s\n", static_cast<unsigned long long>(bytes),
              dd_fsync_seconds(under, bytes));
  return 0;
}
