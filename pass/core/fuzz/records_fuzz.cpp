// Fuzz target for the item and index readers: whatever they accept must write
// back to a fixed point (parse -> write -> parse -> write, byte-equal) without
// crashing. See fuzz.cmake for how it is built.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "records/roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto broken = zu::pass::testing::record_round_trip(text)) {
    std::fprintf(stderr, "round trip broken: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
