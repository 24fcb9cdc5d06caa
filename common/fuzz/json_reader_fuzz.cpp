// Reads arbitrary bytes with every value type and both duplicate modes. What
// is accepted must write back to a text that reads to the same value, and the
// writer's output must be a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zu/json_value.hpp"

namespace {

template <class V>
void check(std::string_view text, const zu::json::ReadOptions& options) {
  V value;
  zu::json::ParseError err;
  if (!zu::json::parse_into(text, options, value, err)) {
    if (err.message.empty() || err.offset > text.size()) std::abort();
    return;
  }
  const std::string once = zu::json::write(value);
  V again;
  if (!zu::json::parse_into(once, zu::json::ReadOptions{}, again, err)) std::abort();
  if (!zu::json::same_value(value, again)) std::abort();
  if (zu::json::write(again) != once) std::abort();
  V pretty;
  if (!zu::json::parse_into(zu::json::write_pretty(value), zu::json::ReadOptions{}, pretty, err)) std::abort();
  if (zu::json::write(pretty) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zu::json::ReadOptions refuse{};
  const zu::json::ReadOptions last{.duplicates = zu::json::Duplicates::LastWins};
  check<zu::json::Value>(text, refuse);
  check<zu::json::Value>(text, last);
  check<zu::json::OrderedValue>(text, last);
  check<zu::json::SecretValue>(text, refuse);
  return 0;
}
