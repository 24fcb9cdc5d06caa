/*
 * Chooses the Argon2id cost for this machine. The total memory decides the memory cost, then one
 * timed pass at that cost decides how many passes fit the time budget. When the memory can't be
 * read, an assumed size is used, so calibration still gives parameters.
 */
#include "zu/pass/commands/calibration.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "zu/files.hpp"
#include "zu/random.hpp"

namespace zu::pass {
namespace {

// Accepts one leading plus and then digits to the very end: "+5" gives 5, while "", "-5", "5x" and
// a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

}  // namespace

// The first MemTotal line decides: "MemTotal: 16384000 kB" gives 16384000 / 1024 = 16000. If its
// number can't be read, the assumed size is returned without looking further.
std::uint64_t memory_mib_from_meminfo(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 9 || line.substr(0, 8) != "MemTotal" || line[8] != ':') continue;
    // The second piece after splitting at runs of white space.
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size() && pieces.size() < 2) {
      while (i < line.size() && is_blank(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !is_blank(line[i])) ++i;
      if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    if (pieces.size() < 2) return kAssumedMemoryMib;
    auto kb = parse_u64(pieces[1]);
    return kb ? *kb / 1024 : kAssumedMemoryMib;
  }
  return kAssumedMemoryMib;
}

std::uint64_t total_memory_mib() {
  auto text = read_file("/proc/meminfo", 1 << 20);
  return text ? memory_mib_from_meminfo(*text) : kAssumedMemoryMib;
}

std::uint32_t memory_cost_kib(std::uint64_t total_mib) {
  return total_mib >= kLargeMemoryThresholdMib ? kLargeMemoryKib : kSmallMemoryKib;
}

std::uint32_t passes_for(std::uint64_t ms) {
  // At least 1, so the division below can't be by zero.
  std::uint64_t d = std::max<std::uint64_t>(ms, 1);
  std::uint64_t t = d > kKdfBudgetMs ? 0 : kKdfBudgetMs / d;
  // A pass longer than half the budget still gives 2 passes, and one of a tenth of it or less
  // gives 10.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(t, 2, 10));
}

KdfParams calibrate_kdf() {
  const std::uint32_t m = memory_cost_kib(total_memory_mib());
  // Used for the measurement only; it does not go into the returned parameters.
  SecretBytes salt = random_secret(16);
  (void)argon2id_derive(bytes_of("warmup"), salt, 1, 8192, 1, 32);
  // The clock starts after the small warm-up run, so first-use costs stay out of the measured
  // time.
  auto start = std::chrono::steady_clock::now();
  (void)argon2id_derive(bytes_of("calibrate"), salt, 1, m, 1, 32);
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return new_kdf_params(m, passes_for(ms > 0 ? static_cast<std::uint64_t>(ms) : 1), 1);
}

}  // namespace zu::pass
