// libsodium must be initialised once before its first use; every entry point
// of this library that calls it goes through here.
#pragma once

namespace zu::net::detail {

void ensure_sodium() noexcept;

}  // namespace zu::net::detail
