// Choosing the Argon2id cost of a new password slot for this computer: the
// memory cost from its total memory, the passes from one timed pass, so that
// deriving the key takes about 750 ms. Stateless; blocks the calling thread
// for the trial runs, so only blocking command bodies call calibrate_kdf.
#pragma once

#include <cstdint>
#include <string_view>

#include "zu/pass/vault/crypto.hpp"

namespace zu::pass {

inline constexpr std::uint64_t kAssumedMemoryMib = 8192;
inline constexpr std::uint64_t kLargeMemoryThresholdMib = 4096;
inline constexpr std::uint32_t kSmallMemoryKib = 32768;
inline constexpr std::uint32_t kLargeMemoryKib = 65536;
inline constexpr std::uint64_t kKdfBudgetMs = 750;

// MiB from the text of /proc/meminfo: its MemTotal line in kB / 1024, or
// kAssumedMemoryMib when there is no such line or its number does not parse.
std::uint64_t memory_mib_from_meminfo(std::string_view text);
// From /proc/meminfo; kAssumedMemoryMib when it cannot be read.
std::uint64_t total_memory_mib();

std::uint32_t memory_cost_kib(std::uint64_t total_mib);
// Passes for a timed single pass of `ms` milliseconds: 750 / ms, within 2..10.
std::uint32_t passes_for(std::uint64_t ms);

// The parameters of a new password slot (one lane, a fresh salt).
KdfParams calibrate_kdf();

}  // namespace zu::pass
