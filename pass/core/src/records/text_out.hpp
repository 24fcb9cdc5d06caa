// Writing compact JSON into a buffer of its exact size: a sink that only counts
// what a writer would append, and string literals whose plain texts (nearly
// all of a vault's: ids, base64, hashes) are copied whole instead of byte by
// byte. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "zu/json_plain.hpp"
#include "zu/json_value.hpp"

namespace zu::pass::detail {

// Counts the bytes a writer would append: sizing the buffer first means a
// growing buffer never leaves copies behind (secrets among them) nor copies
// the text again each time it grows.
struct ByteCount {
  std::size_t n = 0;
  void push_back(char) noexcept { ++n; }
  void append(const char*, std::size_t k) noexcept { n += k; }
};

// The literal json::write_string_to writes for s.
template <class Out>
void put_string(Out& out, std::string_view s) {
  if (json::is_plain(s)) {
    out.push_back('"');
    out.append(s.data(), s.size());
    out.push_back('"');
    return;
  }
  json::write_string_to(out, s);
}

inline std::size_t string_size(std::string_view s) {
  ByteCount n;
  put_string(n, s);
  return n.n;
}

}  // namespace zu::pass::detail
