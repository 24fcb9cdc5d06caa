// What the vault benchmarks share: the items they fill vaults with, the floor
// they are measured against (AES-256-GCM opening the same sealed bytes with
// one reused context, the work no unlock can avoid), and the peak memory of a
// fresh child process, reported back on its standard output (no cap).
// Single-threaded helpers for benchmark programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/random.hpp"
#include "zu/testing/process.hpp"

namespace zu::pass::bench_support {

inline VaultItem login(int i) {
  VaultItem it;
  it.id = new_uuid_v4_string();
  it.type = ItemType::Login;
  it.name = SecretString("Site number " + std::to_string(i));
  it.notes = SecretString("A note of moderate length for entry " + std::to_string(i));
  LoginData l;
  l.username = SecretString("user" + std::to_string(i) + "@example.com");
  l.password = SecretString(hex_encode(random_bytes(10)));
  l.uris.push_back(SecretString("https://site" + std::to_string(i) + ".example.com/login"));
  it.login = std::move(l);
  return it;
}

// The process's peak resident size in KiB (VmHWM), which starts afresh at exec.
inline long max_rss_kib() {
  auto status = read_file("/proc/self/status", 1 << 20);
  if (!status) return 0;
  const auto at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtol(status->c_str() + at + 6, nullptr, 10);
}

// The child's side: prints what its peak grew by since `before_kib`, and the
// peak itself, in KiB.
inline int report_peak(long before_kib) {
  const long now = max_rss_kib();
  std::printf("%ld %ld\n", now - before_kib, now);
  return 0;
}

struct Peak {
  double added_mib = -1;
  double total_mib = -1;
};

// Runs this program again with `vars` and reads the child's report_peak line.
inline Peak child_peak(const std::vector<std::pair<std::string, std::string>>& vars) {
  const auto r = zu::testing::run_this_program({}, vars);
  Peak p;
  long added = 0, total = 0;
  if (r.ok() && std::sscanf(r.out.c_str(), "%ld %ld", &added, &total) == 2) {
    p.added_mib = static_cast<double>(added) / 1024.0;
    p.total_mib = static_cast<double>(total) / 1024.0;
  }
  return p;
}

template <class F>
double best_seconds(F&& run, int rounds = 5) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The floor of opening these files: AES-256-GCM opening every sealed item and
// index of each (decoded and with its associated data made beforehand).
inline double aes_floor_seconds(const std::vector<const VaultFile*>& files, const SecretBytes& key) {
  struct Box {
    std::vector<std::uint8_t> nonce, ct;
    std::string aad;
  };
  std::vector<Box> boxes;
  for (const VaultFile* f : files) {
    boxes.push_back({*decode_vault_base64(f->index.nonce), *decode_vault_base64(f->index.ct),
                     index_aad(f->vault_id, vault_header_digest(*f))});
    for (const SealedItem& it : f->items) {
      boxes.push_back({*decode_vault_base64(it.nonce), *decode_vault_base64(it.ct),
                       item_aad(f->vault_id, it.id, it.rev)});
    }
  }
  AesGcmOpener opener(key);
  SecretBytes plain;
  return best_seconds([&] {
    for (const Box& b : boxes) {
      if (!opener.open(b.nonce, b.ct, bytes_of(b.aad), plain)) std::abort();
    }
  });
}

// The floor for a text of `size` bytes: AES-256-GCM opening that many bytes.
inline double aes_floor_seconds(std::size_t size) {
  const SecretBytes key = random_secret(32);
  const std::vector<std::uint8_t> plain(size, 'x');
  const auto box = aes256gcm_seal_random(key, plain, {});
  AesGcmOpener opener(key);
  SecretBytes out;
  return best_seconds([&] {
    if (!opener.open(box.nonce, box.sealed, {}, out)) std::abort();
  });
}

}  // namespace zu::pass::bench_support
