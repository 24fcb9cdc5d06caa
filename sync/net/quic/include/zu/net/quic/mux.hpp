// The QUIC endpoint's one datagram socket: the node's UDP socket plus relay
// channels (virtual addresses 240.x.y.z:443 whose datagrams travel inside a
// relay connection) and the diversion of STUN replies to the exchange that
// waits for them. All state sits under one lock, never held across a wait or
// a socket call; every operation is safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "zu/async.hpp"
#include "zu/error.hpp"
#include "zu/fd.hpp"

namespace zu::net {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Bytes a datagram queue holds by default: 512 full-size QUIC packets fit,
// and oversize datagrams cannot make one hold more than this.
inline constexpr std::size_t kDatagramQueueBytes = 1 << 20;

// A queue of relay datagrams (channel id, bytes) bounded in entries and in
// bytes, written by the Mux without waiting and read by a relay connection's
// writer. It closes when the last DatagramSender is gone.
class DatagramQueue {
 public:
  DatagramQueue(std::size_t capacity, std::size_t byte_capacity);
  // False when full (in entries or bytes) or closed: the datagram is dropped.
  bool try_push(std::uint64_t channel, std::vector<std::uint8_t> bytes);
  std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> try_pop();
  // Waits for an entry until the deadline; nothing when closed and empty, or late.
  std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> pop(std::chrono::milliseconds limit);
  void close();
  bool closed();
  std::size_t size();
  // Called, without the queue's lock, after each entry added and at close:
  // how a reader on an executor learns that it has something to take.
  void set_waker(std::function<void()> waker);
  // Unique for the life of the process: names the relay connection.
  std::uint64_t link() const noexcept { return link_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> take_front_locked();
  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> items_;
  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  std::function<void()> waker_;
  const std::uint64_t link_;
};

// A sending end of a DatagramQueue; copies share it.
class DatagramSender {
 public:
  DatagramSender() = default;
  bool try_send(std::uint64_t channel, std::vector<std::uint8_t> bytes) const;
  std::uint64_t link() const noexcept;
  bool closed() const;
  explicit operator bool() const noexcept { return static_cast<bool>(queue_); }

 private:
  friend std::pair<std::shared_ptr<DatagramQueue>, DatagramSender> make_datagram_queue(std::size_t, std::size_t);
  struct Closer {
    std::shared_ptr<DatagramQueue> queue;
    ~Closer() {
      if (queue) queue->close();
    }
  };
  std::shared_ptr<DatagramQueue> queue_;
  std::shared_ptr<Closer> closer_;
};

std::pair<std::shared_ptr<DatagramQueue>, DatagramSender> make_datagram_queue(
    std::size_t capacity, std::size_t byte_capacity = kDatagramQueueBytes);

// One datagram to send: `contents` are consecutive segments of segment_size
// bytes (the last may be shorter) when segment_size is not 0.
struct Transmit {
  UdpEndpoint destination;
  std::span<const std::uint8_t> contents;
  std::size_t segment_size = 0;
  std::uint8_t ecn = 0;
};

// What came with one received datagram.
struct RecvMeta {
  UdpEndpoint source;
  std::size_t len = 0;
  std::size_t stride = 0;  // segment size; len when not segmented
  std::uint8_t ecn = 0;
};

using StunTransactionId = std::array<std::uint8_t, 12>;
// Offered each STUN-looking segment whose transaction id it was registered
// under; true when it took the segment as its answer (the entry then goes).
using StunClaim = std::function<bool(std::span<const std::uint8_t> segment)>;

inline constexpr std::size_t kRelayQueueLimit = 8192;
// Bytes the datagrams from relays may hold before the driver reads them;
// past either bound a datagram is dropped (QUIC sends its data again).
inline constexpr std::size_t kRelayQueueBytes = 16 << 20;
inline constexpr std::uint16_t kVirtualPort = 443;

// An IPv4 address with first octet 240 or more, except 255.255.255.255, also
// in IPv4-mapped IPv6 form; any port.
bool is_virtual_address(const UdpEndpoint& a);
// The n-th virtual address (n = the counter after increment).
UdpEndpoint virtual_address(std::uint32_t counter);

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // Binds a UDP socket (non-blocking, close-on-exec, large buffers).
  static Result<std::shared_ptr<Mux>> bind(boost::asio::any_io_executor ex, const UdpEndpoint& address);

  // Sends one transmit: to the UDP socket, or to the route of a virtual
  // address (never an error there: no route or a full queue drops it).
  // Errors of the socket come back, would_block included.
  std::error_code send(const Transmit& t);

  // Receives at most bufs.size() datagrams. Relay datagrams come first;
  // STUN replies are taken out and never returned. would_block when nothing
  // is there; `waker` is then kept and called when a relay datagram arrives.
  std::expected<std::size_t, std::error_code> receive(std::span<std::span<std::uint8_t>> bufs,
                                                      std::span<RecvMeta> metas, std::function<void()> waker);

  // Relay channels. The route of (the sender's relay connection, channel id)
  // is one virtual address: the same pair registered again gets it back with
  // its first sender, unless that sender's queue has closed (a dead relay
  // connection), which the new sender replaces.
  UdpEndpoint register_channel(std::uint64_t channel, DatagramSender outbound);
  void remove_channel(const UdpEndpoint& virtual_address);
  std::size_t prune_idle_channels(std::chrono::milliseconds idle);
  // A datagram that relay connection `link` read on `channel`.
  void deliver_datagram(std::uint64_t link, std::uint64_t channel, std::vector<std::uint8_t> bytes);

  // STUN transactions (see StunClaim). Inserting an id already present
  // replaces it (the replaced claim is dropped).
  void stun_insert(const StunTransactionId& id, StunClaim claim);
  void stun_remove(const StunTransactionId& id);
  std::size_t stun_pending();

  // Sends on the UDP socket itself (never a relay route), waiting while it
  // would block; the first other outcome is returned.
  Awaitable<std::error_code> send_udp_datagram(UdpEndpoint to, std::vector<std::uint8_t> bytes);

  // The MTU of the kernel's route from this socket's network to `to` (the
  // path MTU where the kernel learnt a smaller one); 0 for a virtual address
  // or when the kernel cannot tell.
  std::size_t route_mtu(const UdpEndpoint& to);

  boost::asio::ip::udp::socket& inner() noexcept { return socket_; }
  UdpEndpoint local_endpoint() const;
  std::size_t relay_queued();

  explicit Mux(boost::asio::ip::udp::socket socket);

 private:
  struct Route {
    std::uint64_t link;
    std::uint64_t channel;
    DatagramSender outbound;
    std::int64_t last_used;  // monotonic_ms()
  };
  using ChannelKey = std::pair<std::uint64_t, std::uint64_t>;  // (link, channel)
  void drop_route_locked(const UdpEndpoint& a);

  boost::asio::ip::udp::socket socket_;
  // An unbound socket of the same family, made beside socket_ (so in its
  // network namespace): connecting it looks a route up and sends nothing.
  UniqueFd route_fd_;
  std::mutex route_mu_;
  std::mutex mu_;
  std::deque<std::pair<UdpEndpoint, std::vector<std::uint8_t>>> relay_queue_;
  std::size_t relay_queue_bytes_ = 0;
  std::map<UdpEndpoint, Route> routes_;
  std::map<ChannelKey, UdpEndpoint> channels_;
  std::map<StunTransactionId, StunClaim> pending_stun_;
  std::function<void()> recv_waker_;
  std::uint32_t next_virtual_ = 0;
};

// The port the socket is bound to, 0 when it cannot tell.
std::uint16_t socket_local_port(const Mux& mux);

// The operations under the names the rest of the engine uses.
inline Result<std::shared_ptr<Mux>> bind_udp_socket(boost::asio::any_io_executor ex, const UdpEndpoint& address) {
  return Mux::bind(std::move(ex), address);
}
inline UdpEndpoint mux_register_channel(Mux& mux, std::uint64_t channel, DatagramSender outbound) {
  return mux.register_channel(channel, std::move(outbound));
}
inline void mux_remove_channel(Mux& mux, const UdpEndpoint& virtual_address) { mux.remove_channel(virtual_address); }
inline std::size_t mux_prune_idle_channels(Mux& mux, std::chrono::milliseconds idle) {
  return mux.prune_idle_channels(idle);
}
inline void mux_deliver_datagram(Mux& mux, std::uint64_t link, std::uint64_t channel, std::vector<std::uint8_t> bytes) {
  mux.deliver_datagram(link, channel, std::move(bytes));
}
inline Awaitable<std::error_code> send_udp_datagram(std::shared_ptr<Mux> mux, UdpEndpoint to, std::vector<std::uint8_t> bytes) {
  co_return co_await mux->send_udp_datagram(to, std::move(bytes));
}

}  // namespace zu::net
