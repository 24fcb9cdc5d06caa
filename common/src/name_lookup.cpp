#include "zu/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <memory>
#include <mutex>

#include "zu/blocking_pool.hpp"

namespace zu {

namespace asio = boost::asio;

namespace {

constexpr unsigned kLookupThreads = 4;

// Never destroyed: its threads may sit in a stalled resolver at exit, and
// joining them there would hold the exit for as long as the resolver stalls.
BlockingPool& lookup_pool() {
  static BlockingPool* pool = new BlockingPool(kLookupThreads);
  return *pool;
}

Result<std::vector<NameAnswer>> blocking_lookup(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* list = nullptr;
  const int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rv != 0) return fail(std::string(::gai_strerror(rv)));
  std::vector<NameAnswer> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.push_back({asio::ip::address_v4(b), ntohs(sin->sin_port)});
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out.push_back({asio::ip::address_v6(b, sin6->sin6_scope_id), ntohs(sin6->sin6_port)});
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return fail("sin direcciones");
  return out;
}

}  // namespace

Awaitable<Result<std::vector<NameAnswer>>> lookup_name(std::string host, std::string service) {
  using Answer = Result<std::vector<NameAnswer>>;
  // The pool's thread reaches the caller's slot only through this, and only
  // while the caller waits: a late answer never touches a slot (or the
  // context behind it) that has gone.
  struct Pending {
    std::mutex mu;
    std::shared_ptr<OneShot<Answer>> slot;
  };
  auto slot = std::make_shared<OneShot<Answer>>(co_await asio::this_coro::executor);
  auto pending = std::make_shared<Pending>();
  pending->slot = slot;
  struct Leave {
    std::shared_ptr<Pending> pending;
    ~Leave() {
      std::lock_guard lock(pending->mu);
      pending->slot.reset();
    }
  } leave{pending};
  const bool posted = lookup_pool().post([pending, host = std::move(host), service = std::move(service)]() -> Status {
    {
      std::lock_guard lock(pending->mu);
      if (!pending->slot) return {};  // nobody waits any more: never asked
    }
    auto answer = blocking_lookup(host, service);
    std::lock_guard lock(pending->mu);
    if (pending->slot) pending->slot->send(std::move(answer));
    return {};
  });
  if (!posted) co_return fail("búsqueda de nombre cancelada");
  auto got = co_await slot->receive();
  if (!got) co_return fail("búsqueda de nombre cancelada");
  co_return std::move(*got);
}

}  // namespace zu
