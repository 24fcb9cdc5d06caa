/*
 * Gives a QUIC endpoint one place to exchange datagrams that travel over a UDP socket or through
 * relay channels. A channel gets a made-up IPv4 address, so send picks the way by destination: a
 * virtual one leads to the channel's outbound queue, another to the kernel. Inbound, receive
 * drains the queue of relay datagrams before it reads the socket, and hands STUN answers to
 * whoever registered their transaction id. Routes, channels, STUN claims and the relay queue share
 * one mutex; the MTU lookup has its own socket and lock.
 */
#include "zu/net/quic/mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zu/clock.hpp"
#include "zu/os_error.hpp"

namespace zu::net {

namespace asio = boost::asio;

namespace {
// Starts at 1 because DatagramSender::link() reports 0 for a sender without a queue.
std::atomic<std::uint64_t> g_next_link{1};

std::optional<std::uint32_t> ipv4_of(const UdpEndpoint& a) {
  if (a.address().is_v4()) return a.address().to_v4().to_uint();
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()).to_uint();
  return std::nullopt;
}
}  // namespace

DatagramQueue::DatagramQueue(std::size_t capacity, std::size_t byte_capacity)
    : capacity_(capacity), byte_capacity_(byte_capacity), link_(g_next_link.fetch_add(1)) {}

bool DatagramQueue::try_push(std::uint64_t channel, std::vector<std::uint8_t> bytes) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    // bytes_ stays at or below byte_capacity_, so the subtraction cannot wrap, while a sum could
    // overflow. With a byte capacity of 100 and 60 held, 40 more bytes fit and 41 do not.
    if (closed_ || items_.size() >= capacity_ || bytes.size() > byte_capacity_ - bytes_) return false;
    bytes_ += bytes.size();
    items_.emplace_back(channel, std::move(bytes));
    cv_.notify_one();
    // Copied under the lock and called after its release, so the waker may pop from this queue
    // without deadlocking.
    waker = waker_;
  }
  if (waker) waker();
  return true;
}

void DatagramQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

// The caller holds mu_. The size is read from the moved-out pair, so bytes_ falls by exactly what
// try_push added.
std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> DatagramQueue::take_front_locked() {
  if (items_.empty()) return std::nullopt;
  auto out = std::move(items_.front());
  items_.pop_front();
  bytes_ -= out.second.size();
  return out;
}

std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> DatagramQueue::try_pop() {
  std::lock_guard lock(mu_);
  return take_front_locked();
}

// An empty result means the limit passed, or the queue is closed and drained: what was queued
// before close() still comes out.
std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> DatagramQueue::pop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return closed_ || !items_.empty(); });
  return take_front_locked();
}

void DatagramQueue::close() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    waker = waker_;
  }
  if (waker) waker();
}

bool DatagramQueue::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t DatagramQueue::size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool DatagramSender::try_send(std::uint64_t channel, std::vector<std::uint8_t> bytes) const {
  return queue_ && queue_->try_push(channel, std::move(bytes));
}
std::uint64_t DatagramSender::link() const noexcept { return queue_ ? queue_->link() : 0; }
bool DatagramSender::closed() const { return !queue_ || queue_->closed(); }

std::pair<std::shared_ptr<DatagramQueue>, DatagramSender> make_datagram_queue(std::size_t capacity,
                                                                             std::size_t byte_capacity) {
  auto queue = std::make_shared<DatagramQueue>(capacity, byte_capacity);
  DatagramSender sender;
  sender.queue_ = queue;
  sender.closer_ = std::make_shared<DatagramSender::Closer>();
  sender.closer_->queue = queue;
  return {queue, std::move(sender)};
}

bool is_virtual_address(const UdpEndpoint& a) {
  auto v4 = ipv4_of(a);
  return v4 && (*v4 >> 24) >= 240 && *v4 != 0xFFFFFFFFu;
}

UdpEndpoint virtual_address(std::uint32_t counter) {
  std::uint32_t n = counter & 0x0FFFFFFFu;
  if (n == 0) n = 1;
  return UdpEndpoint(asio::ip::address_v4(0xF0000000u + n), kVirtualPort);
}

Mux::Mux(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

Result<std::shared_ptr<Mux>> Mux::bind(asio::any_io_executor ex, const UdpEndpoint& address) {
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(address.protocol(), ec);
  // Each step runs only if the one before it worked, so ec keeps the first failure. The send paths
  // need non-blocking mode, as they rely on EAGAIN.
  if (!ec) socket.bind(address, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(errno_error("UDP " + address.address().to_string(), ec.value()));
  // Bursts of a fast stream outrun the default buffers; the forced form needs
  // privilege and may be refused.
  const int size = 8 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) ::setsockopt(socket.native_handle(), SOL_SOCKET, opt, &size, sizeof size);
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) ::setsockopt(socket.native_handle(), SOL_SOCKET, opt, &size, sizeof size);
  // Coalesced receives (a stride per datagram); a kernel without it just delivers them one by one.
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  auto mux = std::make_shared<Mux>(std::move(socket));
  // A second socket for route_mtu to connect to one destination after another; connecting the main
  // one would make it drop other peers' datagrams. If it cannot be opened, route_mtu answers 0.
  mux->route_fd_ = UniqueFd(::socket(address.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return mux;
}

// Returns 0 when the MTU is not known. Connecting a UDP socket sends nothing, it just fixes the
// route, and IP_MTU can be read only while connected. The lock keeps another caller from changing
// the peer between the two calls.
std::size_t Mux::route_mtu(const UdpEndpoint& to) {
  if (is_virtual_address(to)) return 0;
  std::lock_guard lock(route_mu_);
  if (!route_fd_) return 0;
  const int fd = route_fd_.get();
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool known = ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0 &&
                     (to.protocol().family() == AF_INET ? ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len)
                                                        : ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len)) == 0;
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  ::connect(fd, &none, sizeof none);
  return known && mtu > 0 ? static_cast<std::size_t>(mtu) : 0;
}

UdpEndpoint Mux::local_endpoint() const {
  boost::system::error_code ec;
  auto e = socket_.local_endpoint(ec);
  return ec ? UdpEndpoint{} : e;
}

std::uint16_t socket_local_port(const Mux& mux) { return mux.local_endpoint().port(); }

std::size_t Mux::relay_queued() {
  std::lock_guard lock(mu_);
  return relay_queue_.size();
}

// Would-block is reported so that the caller can wait and retry. On the relay path losses stay
// silent: an unknown route or a full queue still returns success, as if a UDP datagram were lost
// on its way.
std::error_code Mux::send(const Transmit& t) {
  if (!is_virtual_address(t.destination)) {
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
    msg.msg_name = const_cast<sockaddr*>(t.destination.data());
    msg.msg_namelen = static_cast<socklen_t>(t.destination.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    // Lets the kernel cut one buffer into datagrams: 3,000 bytes with a segment size of 1,200
    // leave as 1,200, 1,200 and 600.
    if (t.segment_size != 0 && t.segment_size < t.contents.size()) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(t.segment_size);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    for (;;) {
      if (::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL) >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
      return std::error_code(errno, std::system_category());
    }
  }
  std::lock_guard lock(mu_);
  auto it = routes_.find(t.destination);
  if (it == routes_.end()) return {};
  it->second.last_used = monotonic_ms();
  // The relay path makes the same cut itself: 2,500 bytes at 1,200 become 1,200, 1,200 and 100. A
  // segment size of 0 means one datagram, and the floor of 1 keeps the step above zero.
  const std::size_t seg = std::max<std::size_t>(1, t.segment_size ? t.segment_size : t.contents.size());
  for (std::size_t at = 0; at < t.contents.size(); at += seg) {
    const std::size_t n = std::min(seg, t.contents.size() - at);
    it->second.outbound.try_send(it->second.channel,
                                 std::vector<std::uint8_t>(t.contents.begin() + at, t.contents.begin() + at + n));
  }
  return {};
}

// Fills the first slots of bufs and metas and returns how many. Callers need to read on until
// would-block: the waker is stored only once the relay queue is found empty, so stopping after a
// filled batch can leave later relay datagrams unannounced.
std::expected<std::size_t, std::error_code> Mux::receive(std::span<std::span<std::uint8_t>> bufs,
                                                         std::span<RecvMeta> metas, std::function<void()> waker) {
  const std::size_t want = std::min(bufs.size(), metas.size());
  if (want == 0) return 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!relay_queue_.empty()) {
        std::size_t n = 0;
        while (n < want && !relay_queue_.empty()) {
          auto& [from, bytes] = relay_queue_.front();
          const std::size_t len = std::min(bytes.size(), bufs[n].size());
          std::memcpy(bufs[n].data(), bytes.data(), len);
          metas[n] = RecvMeta{from, len, len, 0};
          relay_queue_bytes_ -= bytes.size();
          relay_queue_.pop_front();
          ++n;
        }
        return n;
      }
      // Stored under the lock that saw the queue empty and before the socket is read, so a
      // datagram delivered from here on finds the waker. Stored later, that wake-up could be lost.
      recv_waker_ = waker;
    }
    // The UDP socket, without the lock.
    constexpr std::size_t kBatch = 64;
    const std::size_t batch = std::min(want, kBatch);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage addrs[kBatch];
    struct alignas(cmsghdr) Control {
      char bytes[CMSG_SPACE(sizeof(int))];
    };
    Control controls[kBatch];
    std::memset(msgs, 0, sizeof(mmsghdr) * batch);
    for (std::size_t i = 0; i < batch; ++i) {
      iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int got = 0;
    for (;;) {
      got = ::recvmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
      if (got >= 0 || errno != EINTR) break;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(std::make_error_code(std::errc::operation_would_block));
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // Messages passed on are packed to the front. kept never exceeds i, so a move lands in a slot
    // already dealt with: if message 0 is STUN and message 1 QUIC, the latter's bytes go to
    // bufs[0].
    std::size_t kept = 0;
    std::lock_guard lock(mu_);
    for (int i = 0; i < got; ++i) {
      const std::size_t len = msgs[i].msg_len;
      std::span<const std::uint8_t> data(bufs[i].data(), len);
      std::size_t stride = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int gso = 0;
          std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
          if (gso > 0) stride = static_cast<std::size_t>(gso);
        }
      }
      if (len == 0) stride = 0;
      bool quic = true;
      // QUIC packets carry the 0x40 bit in their first byte, STUN messages do not. Coalesced
      // segments are checked at their starts: 2,500 bytes with a stride of 1,200 at 0, 1,200 and
      // 2,400. One segment without the bit sends the whole buffer down the STUN path.
      for (std::size_t at = 0; stride != 0 && at < len; at += stride) quic = quic && (data[at] & 0x40) != 0;
      if (quic) {
        UdpEndpoint from;
        std::memcpy(from.data(), &addrs[i], std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, sizeof(sockaddr_storage)));
        if (static_cast<std::size_t>(i) != kept) std::memmove(bufs[kept].data(), bufs[i].data(), len);
        metas[kept] = RecvMeta{from, len, stride, 0};
        ++kept;
        continue;
      }
      const std::vector<std::uint8_t> copy(data.begin(), data.end());
      for (std::size_t at = 0; stride != 0 && at < copy.size(); at += stride) {
        std::span<const std::uint8_t> seg(copy.data() + at, std::min(stride, copy.size() - at));
        // A STUN header is 20 bytes with the transaction id from offset 8, so a shorter segment
        // cannot be matched.
        if (seg.size() < 20) continue;
        StunTransactionId id;
        std::memcpy(id.data(), seg.data() + 8, id.size());
        auto it = pending_stun_.find(id);
        // The claim runs with mu_ held. True ends the entry, false leaves it waiting for another
        // answer; a segment that matches no entry is dropped.
        if (it != pending_stun_.end() && it->second(seg)) pending_stun_.erase(it);
      }
    }
    if (kept > 0) return kept;
  }
}

UdpEndpoint Mux::register_channel(std::uint64_t channel, DatagramSender outbound) {
  std::lock_guard lock(mu_);
  const ChannelKey key{outbound.link(), channel};
  if (auto known = channels_.find(key); known != channels_.end()) {
    auto route = routes_.find(known->second);
    // A live route is returned as it stands: last_used is not renewed, so registering again does
    // not save an idle route from pruning.
    if (route != routes_.end() && !route->second.outbound.closed()) return known->second;
    if (route != routes_.end()) {
      route->second.outbound = std::move(outbound);
      route->second.last_used = monotonic_ms();
      return known->second;
    }
  }
  ++next_virtual_;
  const UdpEndpoint address = virtual_address(next_virtual_);
  // After a wrap the address may still belong to an older channel. Its channels_ entry goes too,
  // or that channel's datagrams would seem to come from the new one.
  if (auto old = routes_.find(address); old != routes_.end()) {
    channels_.erase(ChannelKey{old->second.link, old->second.channel});
    routes_.erase(old);
  }
  routes_.emplace(address, Route{key.first, channel, std::move(outbound), monotonic_ms()});
  channels_[key] = address;
  return address;
}

void Mux::drop_route_locked(const UdpEndpoint& a) {
  auto it = routes_.find(a);
  if (it == routes_.end()) return;
  auto ch = channels_.find(ChannelKey{it->second.link, it->second.channel});
  // Erased only if it still points here, so a channel that has a newer address keeps it.
  if (ch != channels_.end() && ch->second == a) channels_.erase(ch);
  routes_.erase(it);
}

void Mux::remove_channel(const UdpEndpoint& a) {
  std::lock_guard lock(mu_);
  drop_route_locked(a);
}

std::size_t Mux::prune_idle_channels(std::chrono::milliseconds idle) {
  std::lock_guard lock(mu_);
  // Collected first, since erasing from routes_ inside the loop would invalidate its iterator.
  std::vector<UdpEndpoint> idle_routes;
  for (const auto& [a, r] : routes_) {
    if (monotonic_ms() - r.last_used > idle.count()) idle_routes.push_back(a);
  }
  for (const auto& a : idle_routes) drop_route_locked(a);
  return idle_routes.size();
}

void Mux::deliver_datagram(std::uint64_t link, std::uint64_t channel, std::vector<std::uint8_t> bytes) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    auto ch = channels_.find(ChannelKey{link, channel});
    if (ch == channels_.end()) return;
    if (auto r = routes_.find(ch->second); r != routes_.end()) r->second.last_used = monotonic_ms();
    // Past either limit the datagram is dropped, but the waker still runs so that the reader
    // drains the queue.
    if (relay_queue_.size() < kRelayQueueLimit && relay_queue_bytes_ + bytes.size() <= kRelayQueueBytes) {
      relay_queue_bytes_ += bytes.size();
      relay_queue_.emplace_back(ch->second, std::move(bytes));
    }
    // One-shot: receive stores it again when it next finds the queue empty. The null is explicit
    // because a moved-from std::function is left unspecified. It is called unlocked, as receive
    // takes mu_.
    waker = std::move(recv_waker_);
    recv_waker_ = nullptr;
  }
  if (waker) waker();
}

void Mux::stun_insert(const StunTransactionId& id, StunClaim claim) {
  std::lock_guard lock(mu_);
  pending_stun_[id] = std::move(claim);
}

void Mux::stun_remove(const StunTransactionId& id) {
  std::lock_guard lock(mu_);
  pending_stun_.erase(id);
}

std::size_t Mux::stun_pending() {
  std::lock_guard lock(mu_);
  return pending_stun_.size();
}

Awaitable<std::error_code> Mux::send_udp_datagram(UdpEndpoint to, std::vector<std::uint8_t> bytes) {
  // Keeps the Mux and its socket alive while the coroutine is suspended.
  auto self = shared_from_this();
  for (;;) {
    // Straight to the socket, even for an address that looks virtual.
    const ssize_t n = ::sendto(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(),
                               static_cast<socklen_t>(to.size()));
    if (n >= 0) co_return std::error_code{};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::error_code(errno, std::system_category());
    // Readiness is just a hint, so the loop tries the send again. as_tuple returns a failed or
    // cancelled wait as a value instead of throwing.
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::error_code(ec.value(), std::system_category());
  }
}

}  // namespace zu::net
