// A loopback UDP port for tests whose services listen on a port they name
// (static peer lists, pairing links).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "zu/fd.hpp"

namespace zu::testing {

// A UDP port nobody holds now.
inline std::uint16_t free_udp_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace zu::testing
