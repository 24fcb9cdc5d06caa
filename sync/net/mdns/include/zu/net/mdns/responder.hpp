// A small multicast DNS responder and browser (the subset of RFC 6762 and
// RFC 6763 that LAN discovery needs): one UDP socket on the mDNS port joined
// to 224.0.0.251 on every IPv4 multicast interface, answering questions for
// the services registered on it (PTR, SRV, TXT, A; legacy unicast too), and
// resolving the instances of browsed service types into ServiceResolved
// events. No probing or conflict resolution: names are device ids.
// Every member is safe from any thread; the socket is touched only by the
// responder's own thread, to which the calls hand their work.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/error.hpp"

namespace zu::net {

inline constexpr std::uint16_t kMdnsPort = 5353;

// One registered service as the responder publishes it.
struct ServiceRecord {
  std::string service_type;  // fully qualified, ending in "."
  std::string instance;
  std::string full_name;  // instance + "." + service_type
  std::string host_name;  // ends in ".local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in order
  // The responder publishes its interfaces' addresses for the host name.
  bool auto_addresses = false;
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

// An instance of a browsed type whose SRV and TXT records arrived.
struct ServiceResolved {
  std::string instance;
  std::vector<boost::asio::ip::address> addresses;  // as published, IPv6 with their scope
  std::uint16_t port = 0;
  // Each TXT string's key and its value (none when the string has no "=").
  std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> txt;
};

// An IPv4 interface the responder joins the group on and sends from.
struct MdnsInterface {
  unsigned index = 0;
  boost::asio::ip::address_v4 address;
  // The link's prefix: a unicast answer goes only to a source inside one.
  boost::asio::ip::address_v4 netmask = boost::asio::ip::address_v4::broadcast();
};
// Whether a unicast answer may go to `source`: this host, or an address
// inside one of the links' prefixes.
bool mdns_on_link(const boost::asio::ip::address& source, const std::vector<MdnsInterface>& links);
// The interfaces that are up and multicast-capable (loopback too when it is).
std::vector<MdnsInterface> mdns_multicast_interfaces();

struct MdnsResponderOptions {
  std::uint16_t port = kMdnsPort;
  std::function<std::vector<MdnsInterface>()> interfaces = mdns_multicast_interfaces;
};

// What a browse yields, in arrival order; closed when the browse stops or
// the responder shuts down.
class MdnsBrowseStream {
 public:
  enum class Wait { Event, TimedOut, Closed };
  Wait next(ServiceResolved& out, std::chrono::milliseconds limit);
  void push(ServiceResolved event);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceResolved> items_;
  bool closed_ = false;
};

class MdnsResponder {
 public:
  // Binds the port (address reuse on, so several responders share it) and
  // starts the responder's thread. Errors: the socket's.
  static Result<std::shared_ptr<MdnsResponder>> create(MdnsResponderOptions options = {});
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Publishes the record, replacing one of the same full name, and announces
  // it at once and a second later. Errors: names DNS cannot carry, TXT
  // strings over 255 bytes, a responder shut down.
  Status register_service(ServiceRecord record);
  // Withdraws the record (a goodbye with TTL 0); unknown names are ignored.
  void unregister_service(std::string_view full_name);
  // Asks for the type's instances now and a second later; every instance
  // that answers is resolved afresh. Browsing the type again replaces the
  // earlier stream, which closes. Errors: a bad type, a responder shut down.
  Result<std::shared_ptr<MdnsBrowseStream>> browse(std::string_view service_type);
  void stop_browse(std::string_view service_type);
  // Sends what is queued, closes the socket and every stream, ends the thread.
  void shutdown();

 private:
  struct Impl;
  explicit MdnsResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zu::net
