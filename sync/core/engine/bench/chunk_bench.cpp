// Throughput of chunk + hash + seal + store on one large file, side by side
// with `openssl dgst -sha256` and `b3sum` over the same file in the same run.
// Usage: zu_sync_engine_chunk_bench [size in MiB, default 1024] [store workers]. The file and
// the chunk store live in the temporary folder and are removed at the end. The
// file is flushed before anything is timed, so no contender pays for its
// write-out; chunks are stored as the scan stores them, in group commits.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.hpp"
#include "zu/sync/engine/chunker.hpp"
#include "zu/sync/store/chunk_batch.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/keyring.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a shell-free command line of fixed words plus the file; gives the first
// word of its output and the time it took.
std::pair<std::string, double> run_tool(const std::string& cmd) {
  const auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", 0};
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  const double s = seconds_since(t0);
  if (rc != 0) return {"(failed)", s};
  // "SHA2-256(file)= hex" or "hex  file".
  if (auto eq = out.find("= "); eq != std::string::npos) return {out.substr(eq + 2, 64), s};
  return {out.substr(0, 64), s};
}

void fill_random(std::ofstream& out, std::uint64_t bytes);

// Written and flushed, so that its write-out does not run under a measurement.
void write_random_file(const fs::path& path, std::uint64_t bytes) {
  {
    std::ofstream out(path, std::ios::binary);
    fill_random(out, bytes);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    std::fprintf(stderr, "cannot flush %s\n", path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

void fill_random(std::ofstream& out, std::uint64_t bytes) {
  std::vector<std::uint64_t> block(1 << 19);  // 4 MiB
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& v : block) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      v = s;
    }
    const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

void report(const char* what, double secs, std::uint64_t bytes, double base) {
  const double mbs = static_cast<double>(bytes) / 1e6 / secs;
  std::printf("%-44s %8.2f s %9.1f MB/s", what, secs, mbs);
  if (base > 0) std::printf("   %.2fx openssl", mbs / base);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = zu::sync::bench_arguments(argc, argv, 2, "[size in MiB, default 1024] [store workers]");
  const std::uint64_t mib = args.size() > 0 ? zu::sync::bench_count(args[0], "the size in MiB") : 1024;
  const std::uint64_t bytes = mib << 20;
  // Large files are pipelined on a pool, as the engine's are.
  zu::BlockingPool pool(std::max(4u, std::thread::hardware_concurrency()));
  zu::sync::ChunkOptions opts;
  opts.pool = &pool;
  if (args.size() > 1) opts.workers = static_cast<unsigned>(zu::sync::bench_count(args[1], "the store workers"));
  const std::string tag = std::to_string(::getpid());
  const fs::path file = fs::temp_directory_path() / ("zu-engine-bench-" + tag + ".bin");
  const fs::path data = fs::temp_directory_path() / ("zu-engine-bench-" + tag + "-data");
  std::printf("file: %s, %llu MiB of random bytes\n", file.c_str(), static_cast<unsigned long long>(mib));
  write_random_file(file, bytes);
  run_tool("cat '" + file.string() + "' > /dev/null");  // warm the page cache for every contender

  const auto [openssl_sha, openssl_s] = run_tool("openssl dgst -sha256 '" + file.string() + "'");
  const double openssl_mbs = static_cast<double>(bytes) / 1e6 / openssl_s;
  report("openssl dgst -sha256", openssl_s, bytes, 0);
  const auto [b3, b3_s] = run_tool("b3sum '" + file.string() + "'");
  report("b3sum (all threads)", b3_s, bytes, openssl_mbs);
  const auto [b3one, b3one_s] = run_tool("b3sum --num-threads 1 '" + file.string() + "'");
  report("b3sum --num-threads 1", b3one_s, bytes, openssl_mbs);

  zu::sync::Keyring ring = zu::sync::new_group_keys();
  int rc = 0;
  {
    zu::sync::StoreChunkFn none = [](std::string_view, std::span<const std::uint8_t>) -> zu::Status { return {}; };
    const auto t0 = Clock::now();
    auto r = zu::sync::chunk_regular_file(file.string(), ring.id_key.span(), none, opts);
    const double s = seconds_since(t0);
    report("chunk + SHA-256 + chunk ids", s, bytes, openssl_mbs);
    if (!r || !*r || (*r)->sha != openssl_sha) {
      std::printf("  digest differs from openssl's\n");
      rc = 1;
    }
  }
  {
    zu::sync::StoreChunkFn seal = [&](std::string_view id, std::span<const std::uint8_t> plain) -> zu::Status {
      auto sealed = zu::sync::chunk_seal(ring, id, plain);
      if (!sealed) return std::unexpected(sealed.error());
      return {};
    };
    const auto t0 = Clock::now();
    auto r = zu::sync::chunk_regular_file(file.string(), ring.id_key.span(), seal, opts);
    report("chunk + SHA-256 + ids + seal (no writes)", seconds_since(t0), bytes, openssl_mbs);
    if (!r || !*r) rc = 1;
  }
  {
    // What the disk itself allows: the same bytes copied once with one fsync.
    const fs::path copy = fs::temp_directory_path() / ("zu-engine-bench-" + tag + ".copy");
    const auto t0 = Clock::now();
    run_tool("dd if='" + file.string() + "' of='" + copy.string() + "' bs=4M conv=fsync status=none");
    report("disk: dd of the same bytes, conv=fsync", seconds_since(t0), bytes, openssl_mbs);
    std::error_code ec;
    fs::remove(copy, ec);
  }
  {
    auto store = zu::sync::store_open(data);
    if (!store) {
      std::printf("store: %s\n", store.error().text().c_str());
      return 1;
    }
    zu::sync::ChunkBatch batch(*store);
    zu::sync::StoreChunkFn put = [&](std::string_view id, std::span<const std::uint8_t> plain) {
      return batch.put(ring, id, plain);
    };
    const auto t0 = Clock::now();
    auto r = zu::sync::chunk_regular_file(file.string(), ring.id_key.span(), put, opts);
    const zu::Status flushed = batch.flush();
    const double s = seconds_since(t0);
    report("chunk + SHA-256 + ids + seal + store (flushed)", s, bytes, openssl_mbs);
    if (!flushed) {
      std::printf("  flush: %s\n", flushed.error().text().c_str());
      rc = 1;
    }
    if (!r || !*r) {
      std::printf("  failed: %s\n", r ? "changed while read" : r.error().text().c_str());
      rc = 1;
    } else {
      std::printf("  %zu chunks, digest %s openssl's\n", (*r)->chunks.size(),
                  (*r)->sha == openssl_sha ? "equals" : "DIFFERS FROM");
      if ((*r)->sha != openssl_sha) rc = 1;
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove_all(data, ec);
  return rc;
}
