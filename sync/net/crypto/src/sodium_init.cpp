#include "sodium_init.hpp"

#include <sodium.h>

#include "zu/error.hpp"

namespace zu::net::detail {

void ensure_sodium() noexcept {
  // A function-local static is initialised once, even with racing threads.
  static const bool ready = sodium_init() >= 0;
  if (!ready) zu::fatal("libsodium could not be initialised");
}

}  // namespace zu::net::detail
