#include "zu/os_error.hpp"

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

Error errno_error(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += errno_text(err);
  return Error(std::move(text)).set_os_error(err);
}

}  // namespace zu
