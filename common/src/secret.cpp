/*
 * Wipes memory with explicit_bzero, which the compiler may not optimize away.
 */
#include "zu/secret.hpp"

#include <string.h>

namespace zu {

void secure_wipe(void* data, std::size_t n) noexcept {
  if (data != nullptr && n != 0) explicit_bzero(data, n);
}

}  // namespace zu
