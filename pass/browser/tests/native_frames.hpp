// Native-messaging frames for the tests: a 4-byte native-endian length and
// the body, built and taken apart. Pure functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zu::test {

inline std::string frame(std::string_view body) {
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  out.append(body);
  return out;
}

inline std::string length_only(std::uint32_t n) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out;
}

// The bodies of the native messages in a host's output.
inline std::vector<std::string> bodies(std::string_view out) {
  std::vector<std::string> v;
  while (out.size() >= 4) {
    std::uint32_t n;
    std::memcpy(&n, out.data(), 4);
    if (out.size() < 4 + n) break;
    v.emplace_back(out.substr(4, n));
    out.remove_prefix(4 + n);
  }
  return v;
}

}  // namespace zu::test
