/*
 * Reads an error's chain of messages, held from the innermost cause to the outermost context, and
 * ends the process on a fatal error.
 */
#include "zu/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace zu {

namespace {
const std::string& empty_text() {
  static const std::string empty;
  return empty;
}
}  // namespace

const std::string& Error::message() const noexcept {
  return chain_.empty() ? empty_text() : chain_.front();
}

const std::string& Error::outer() const noexcept {
  return chain_.empty() ? empty_text() : chain_.back();
}

// Joins from the outermost inwards: a chain of "eof", "loading" reads "loading: eof".
std::string Error::text() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

void fatal(std::string_view text) noexcept {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zu
