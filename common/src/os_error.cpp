/*
 * Turns errno values into message text and Error objects, and reads the number back out of such
 * text. os_error_text writes the suffix that os_error_in_stored_text parses, so the two must
 * change together.
 */
#include "zu/os_error.hpp"

#include <charconv>
#include <cstring>

namespace zu {

std::string errno_text(int err) {
  char buf[128];
  // GNU strerror_r: may return a static string instead of filling buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) {
  std::string text = errno_text(err);
  text += " (os error ";
  text += std::to_string(err);
  text += ')';
  return text;
}

int os_error_in_stored_text(std::string_view text) {
  constexpr std::string_view tag = " (os error ";
  const std::size_t at = text.rfind(tag);
  if (at == std::string_view::npos || !text.ends_with(')')) return 0;
  // The tag ends in a space, so the final ')' lies past it and the length cannot underflow: "x (os
  // error 2)" leaves "2".
  const std::string_view digits = text.substr(at + tag.size(), text.size() - 1 - at - tag.size());
  int n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return 0;
  return n;
}

Error errno_error(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += errno_text(err);
  return Error(std::move(text)).set_os_error(err);
}

}  // namespace zu
