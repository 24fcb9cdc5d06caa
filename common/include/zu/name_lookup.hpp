// Name lookups through the system resolver with a wait the caller can end.
// getaddrinfo cannot be stopped once asked, and Asio's resolver waits for it
// even when cancelled, so a stalled resolver held every "lookup or timer"
// race for as long as it stalled. Here the lookup runs on a small pool of
// its own and the awaiting side is an ordinary cancellable wait: a timer (or
// any stop) ends it at once, and the thread's late answer is dropped.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "zu/async.hpp"
#include "zu/error.hpp"

namespace zu {

struct NameAnswer {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

// Every address of host for the numeric or named service, in the resolver's
// order. Errors: the resolver's text, "búsqueda de nombre cancelada". Safe to
// race with a timer: a cancelled wait returns at once whatever the resolver
// does. At most four lookups hold a thread at once; others queue, and one
// whose caller stopped waiting before it started is never asked.
Awaitable<Result<std::vector<NameAnswer>>> lookup_name(std::string host, std::string service);

}  // namespace zu
