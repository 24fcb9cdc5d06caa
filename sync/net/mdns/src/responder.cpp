/*
 * Speaks multicast DNS over one IPv4 UDP socket: it announces and answers for registered services,
 * and turns other hosts' responses into resolved services for browsers. Public methods validate on
 * the caller's thread and queue most work through run(); a single thread runs that work, the
 * timers and the receive loop, so the socket and the joined interfaces need no lock. The published
 * services, browses and caches are shared with callers and are guarded by mu. A datagram goes from
 * receive() to answer() or take_response(), and the latter's results reach readers through an
 * MdnsBrowseStream. shutdown() refuses new work, lets what is queued run, then closes the socket.
 */
#include "zu/net/mdns/responder.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "dns_message.hpp"

namespace zu::net {

namespace asio = boost::asio;
using namespace mdns_detail;
using boost::asio::ip::udp;

namespace {

const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");
constexpr std::uint32_t kHostTtl = 120;     // SRV, A (RFC 6762 section 10)
constexpr std::uint32_t kOtherTtl = 4500;   // PTR, TXT
constexpr std::uint32_t kLegacyTtl = 10;    // answers to a legacy unicast query
constexpr std::chrono::seconds kRepeat{1};  // the second announcement or question
// What a browse remembers of the LAN; a network that announces more names
// than this starts the memory afresh rather than growing it.
constexpr std::size_t kMaxCached = 4096;
constexpr std::size_t kMaxHostAddresses = 64;
// What a response told us is kept at most this long (the SRV and A TTL):
// a cache entry nobody refreshes goes.
constexpr std::chrono::seconds kCacheAge{120};
// Questions the browse sends for what responses left unresolved: at most
// this many a second (a burst of twice as many), several names in one message.
constexpr double kQuestionsPerSecond = 4;
// A name lacking SRV or TXT costs two questions, so one message covers at most four such names.
constexpr std::size_t kQuestionsPerMessage = 8;

}  // namespace

// RFC 6762 section 11: never off-link, where a spoofed source would make the
// responder a reflector.
bool mdns_on_link(const asio::ip::address& source, const std::vector<MdnsInterface>& links) {
  // Loopback passes in both families; beyond it, an IPv6 source counts only when it wraps an IPv4
  // address.
  if (source.is_loopback()) return true;
  asio::ip::address_v4 v4;
  if (source.is_v4()) {
    v4 = source.to_v4();
  } else if (source.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, source.to_v6());
  } else {
    return false;
  }
  return std::any_of(links.begin(), links.end(), [&](const MdnsInterface& l) {
    return (v4.to_uint() & l.netmask.to_uint()) == (l.address.to_uint() & l.netmask.to_uint());
  });
}

namespace {

// Folds ASCII letters only and leaves other bytes alone, as DNS name comparison does, without
// depending on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
// The form every map here is keyed by, so names differing only in ASCII case share one entry. The
// original spelling has to be kept beside the key where it is needed.
std::string key_of(const DnsName& name) { return lower(dotted_name(name)); }

struct Published {
  ServiceRecord record;
  // Parsed once by register_service; full is the instance as a single label followed by the labels
  // of type.
  DnsName type, full, host;
};

DnsRecord ptr_record(const DnsName& name, const DnsName& target, std::uint32_t ttl) {
  DnsRecord r;
  r.name = name;
  r.type = kTypePtr;
  r.ttl = ttl;
  r.target = target;
  return r;
}

std::vector<std::uint8_t> txt_bytes(const ServiceRecord& record) {
  std::vector<TxtEntry> entries;
  for (const auto& [k, v] : record.txt) entries.push_back({k, std::vector<std::uint8_t>(v.begin(), v.end())});
  return encode_txt(entries);
}

}  // namespace

std::vector<MdnsInterface> mdns_multicast_interfaces() {
  std::vector<MdnsInterface> out;
  ifaddrs* list = nullptr;
  // Failure gives an empty list, the same as a host with no usable interface.
  if (::getifaddrs(&list) != 0) return out;
  // The list has an entry per address, so an interface with two IPv4 addresses yields two elements
  // with the same index.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
    const auto v4 = [](const sockaddr* sa) {
      asio::ip::address_v4::bytes_type b{};
      // Both sides hold the address in network byte order, so the four bytes are copied without
      // swapping.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      return asio::ip::address_v4(b);
    };
    MdnsInterface found{::if_nametoindex(i->ifa_name), v4(i->ifa_addr)};
    // Without a netmask the default stays, and mdns_on_link then accepts only the interface's own
    // address.
    if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) found.netmask = v4(i->ifa_netmask);
    out.push_back(found);
  }
  ::freeifaddrs(list);
  return out;
}

// Waits up to limit for an event. Events queued before close() are still handed out; Closed comes
// only once the queue is empty. out is written only when Event is returned.
MdnsBrowseStream::Wait MdnsBrowseStream::next(ServiceResolved& out, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; })) return Wait::TimedOut;
  if (items_.empty()) return Wait::Closed;
  out = std::move(items_.front());
  items_.pop_front();
  return Wait::Event;
}

void MdnsBrowseStream::push(ServiceResolved event) {
  {
    std::lock_guard lock(mu_);
    // An event built before the browse was stopped or replaced can arrive after close(); it is
    // dropped here.
    if (closed_) return;
    items_.push_back(std::move(event));
  }
  // Notified after the lock is released, so a woken reader does not block on mu_ straight away.
  cv_.notify_all();
}

void MdnsBrowseStream::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

struct MdnsResponder::Impl {
  MdnsResponderOptions options;
  asio::io_context io;
  // Built on io, so it must be declared after it: members are destroyed in reverse order and the
  // socket has to go first.
  udp::socket socket{io};
  std::thread thread;
  // Filled, together with from, by the one receive in flight; both stay valid until receive() is
  // called again.
  std::array<std::uint8_t, 9000> buffer{};
  udp::endpoint from;
  // Used without mu: create() fills it before the thread starts, and from then on only work on
  // that thread touches it.
  std::vector<MdnsInterface> interfaces;  // joined
  std::mutex mu;                          // the members below, and `shut`
  bool shut = false;
  std::map<std::string, Published> published;  // by full-name key
  struct Browse {
    // Kept in the caller's spelling for the questions, since the map key is lower case.
    DnsName type;
    std::shared_ptr<MdnsBrowseStream> stream;
  };
  std::map<std::string, Browse> browses;  // by type key
  // What responses told us, by name key: the browse's resolution cache.
  std::map<std::string, std::pair<DnsName, std::uint16_t>> srv;
  std::map<std::string, std::vector<std::uint8_t>> txt;
  std::map<std::string, std::set<asio::ip::address>> host_addrs;
  // One stamp per key stands for its entries in srv, txt and host_addrs together, so each
  // insertion into any of them must set it or prune_cache will not find the entry.
  std::map<std::string, std::chrono::steady_clock::time_point> cached_at;  // by the keys of all three
  std::chrono::steady_clock::time_point last_prune{};
  // The question budget: tokens, refilled at kQuestionsPerSecond.
  double question_tokens = 2 * kQuestionsPerSecond;
  std::chrono::steady_clock::time_point tokens_at = std::chrono::steady_clock::now();

  // Under mu: drops what no response refreshed within kCacheAge, once a second at most.
  void prune_cache(std::chrono::steady_clock::time_point now) {
    if (now - last_prune < std::chrono::seconds(1)) return;
    last_prune = now;
    for (auto it = cached_at.begin(); it != cached_at.end();) {
      if (now - it->second <= kCacheAge) {
        ++it;
        continue;
      }
      // The key may be in only some of the maps; erasing an absent key does nothing.
      srv.erase(it->first);
      txt.erase(it->first);
      host_addrs.erase(it->first);
      it = cached_at.erase(it);
    }
  }
  // Under mu: whether a question message may go now.
  bool take_question_token(std::chrono::steady_clock::time_point now) {
    // Refills by elapsed time up to 8 tokens. From a full budget 8 messages may go at once; a
    // quarter of a second later 0.25 * 4 = 1 token is back and one more may go. Fractions are
    // kept, so frequent calls lose no refill.
    const std::chrono::duration<double> since = now - tokens_at;
    tokens_at = now;
    question_tokens = std::min(2 * kQuestionsPerSecond, question_tokens + since.count() * kQuestionsPerSecond);
    if (question_tokens < 1) return false;
    question_tokens -= 1;
    return true;
  }

  // Work for the responder's thread; false once it has shut down.
  template <class F>
  bool run(F&& f) {
    // shutdown() sets shut under the same lock, so work accepted here is queued ahead of the
    // handler that closes the socket. The mutex is not recursive: callers must not hold mu.
    std::lock_guard lock(mu);
    if (shut) return false;
    asio::post(io, std::forward<F>(f));
    return true;
  }

  // Run at start and again for each registration or browse, which is when a link that came up
  // later is noticed. Links are only added, and a known index and address pair is not joined
  // twice.
  void join_interfaces() {
    for (const auto& i : options.interfaces()) {
      const bool known = std::any_of(interfaces.begin(), interfaces.end(), [&](const MdnsInterface& j) {
        return j.index == i.index && j.address == i.address;
      });
      if (known) continue;
      boost::system::error_code ec;
      socket.set_option(asio::ip::multicast::join_group(kGroup, i.address), ec);
      interfaces.push_back(i);  // sent from even when the join failed (already joined)
    }
  }

  // Sends on every joined link the message built for that link.
  template <class Build>
  void send_each_link(Build build) {
    // The outgoing interface is a setting of the shared socket, so it is set before each send. A
    // link whose setting or send fails is skipped and the others still get their message.
    for (const auto& i : interfaces) {
      const auto bytes = encode_message(build(i));
      boost::system::error_code ec;
      socket.set_option(asio::ip::multicast::outbound_interface(i.address), ec);
      if (!ec) socket.send_to(asio::buffer(bytes), udp::endpoint(kGroup, options.port), 0, ec);
    }
  }
  void send_multicast(const DnsMessage& m) {
    send_each_link([&](const MdnsInterface&) -> const DnsMessage& { return m; });
  }

  void send_to(const DnsMessage& m, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(encode_message(m)), to, 0, ec);
  }

  // The host's address on the link a message goes out on; for a unicast
  // reply, every address but loopback ones (unless the asker is local).
  std::vector<DnsRecord> address_records(const Published& p, std::uint32_t ttl, const MdnsInterface* link,
                                         bool loopback_too = false) {
    std::vector<DnsRecord> out;
    if (!p.record.auto_addresses) return out;
    std::set<asio::ip::address_v4> seen;
    for (const auto& i : interfaces) {
      // Index and address must both match, so an interface with several addresses gives just the
      // one this message goes out from.
      if (link != nullptr && !(i.index == link->index && i.address == link->address)) continue;
      if (link == nullptr && i.address.is_loopback() && !loopback_too) continue;
      // The same address may sit on two interfaces; in a unicast reply it is listed once.
      if (!seen.insert(i.address).second) continue;
      DnsRecord r;
      r.name = p.host;
      r.type = kTypeA;
      r.cache_flush = true;
      r.ttl = ttl;
      const auto b = i.address.to_bytes();
      r.data.assign(b.begin(), b.end());
      out.push_back(std::move(r));
    }
    return out;
  }

  // The instance's own records (SRV or TXT), unique to it: cache-flush set.
  DnsRecord instance_record(const Published& p, std::uint16_t type, std::uint32_t ttl) {
    DnsRecord r;
    r.name = p.full;
    r.type = type;
    r.cache_flush = true;
    r.ttl = ttl;
    if (type == kTypeSrv) {
      r.port = p.record.port;
      r.target = p.host;
    } else {
      r.data = txt_bytes(p.record);
    }
    return r;
  }
  DnsRecord srv_record(const Published& p, std::uint32_t ttl) { return instance_record(p, kTypeSrv, ttl); }
  DnsRecord txt_record(const Published& p, std::uint32_t ttl) { return instance_record(p, kTypeTxt, ttl); }

  // The whole service: PTR, SRV, TXT and the addresses; ttl 0 says goodbye.
  DnsMessage announcement(const Published& p, bool goodbye, const MdnsInterface& link) {
    // Goodbye uses the same records with TTL 0, which tells listeners to drop them. The addresses
    // are those of this link alone, so each network hears one it can reach.
    DnsMessage m;
    m.flags = kFlagResponse;
    m.answers.push_back(ptr_record(p.type, p.full, goodbye ? 0 : kOtherTtl));
    m.answers.push_back(srv_record(p, goodbye ? 0 : kHostTtl));
    m.answers.push_back(txt_record(p, goodbye ? 0 : kOtherTtl));
    for (auto& a : address_records(p, goodbye ? 0 : kHostTtl, &link)) m.answers.push_back(std::move(a));
    return m;
  }
  // Takes mu itself, so callers must not hold it. A key no longer published sends nothing, which
  // makes a repeat timer that outlives its service harmless.
  void announce(const std::string& key, bool goodbye) {
    std::lock_guard lock(mu);
    const auto it = published.find(key);
    if (it == published.end()) return;
    send_each_link([&](const MdnsInterface& link) { return announcement(it->second, goodbye, link); });
  }

  void announce_later(std::string key) {
    // The handler holds the timer, which would otherwise be destroyed, and so cancelled, on
    // return. It carries the key and not the record, so a service registered again within the
    // second is repeated with its newest data.
    auto timer = std::make_shared<asio::steady_timer>(io, kRepeat);
    timer->async_wait([this, timer, key](const boost::system::error_code& ec) {
      if (!ec) announce(key, false);
    });
  }

  DnsMessage type_question(const DnsName& type) {
    DnsMessage m;
    // The false leaves the unicast-response bit clear: answers are wanted by multicast.
    m.questions.push_back({type, kTypePtr, false});
    return m;
  }

  void ask_later(std::string key) {
    auto timer = std::make_shared<asio::steady_timer>(io, kRepeat);
    timer->async_wait([this, timer, key](const boost::system::error_code& ec) {
      if (ec) return;
      std::optional<DnsName> type;
      {
        // The browse may have been stopped during the wait, so it is looked up again, and the type
        // is copied so that sending happens without mu.
        std::lock_guard lock(mu);
        if (auto it = browses.find(key); it != browses.end()) type = it->second.type;
      }
      if (type) send_multicast(type_question(*type));
    });
  }

  void receive() {
    socket.async_receive_from(asio::buffer(buffer), from, [this](const boost::system::error_code& ec, std::size_t n) {
      // The close queued by shutdown() ends the loop here. Other errors lose only that datagram,
      // as does one that does not decode, and listening goes on.
      if (ec == asio::error::operation_aborted || !socket.is_open()) return;
      if (!ec) {
        if (auto m = decode_message(std::span<const std::uint8_t>(buffer.data(), n))) {
          if (m->is_response())
            take_response(*m);
          else
            answer(*m, from);
        }
      }
      receive();
    });
  }

  // The reply to a question, with the addresses of `link` (none: a unicast reply).
  DnsMessage reply_to(const DnsMessage& q, const MdnsInterface* link, bool local_asker, bool& unicast) {
    // A PTR question for this name lists service types, not instances.
    static const DnsName services = *parse_dotted_name("_services._dns-sd._udp.local.");
    DnsMessage reply;
    reply.flags = kFlagResponse;
    // A set, so that a service matched by several questions adds its extra records once.
    std::set<std::string> with_extras;  // services whose SRV, TXT and A go along
    for (const auto& question : q.questions) {
      const bool any = question.type == kTypeAny;
      for (const auto& [key, p] : published) {
        const std::size_t before = reply.answers.size();
        if ((any || question.type == kTypePtr) && same_name(question.name, p.type)) {
          reply.answers.push_back(ptr_record(p.type, p.full, kOtherTtl));
          with_extras.insert(key);
        }
        if ((any || question.type == kTypePtr) && same_name(question.name, services))
          reply.answers.push_back(ptr_record(services, p.type, kOtherTtl));
        if (same_name(question.name, p.full)) {
          if (any || question.type == kTypeSrv) reply.answers.push_back(srv_record(p, kHostTtl));
          if (any || question.type == kTypeTxt) reply.answers.push_back(txt_record(p, kOtherTtl));
        }
        if ((any || question.type == kTypeA) && same_name(question.name, p.host))
          for (auto& a : address_records(p, kHostTtl, link, local_asker)) reply.answers.push_back(std::move(a));
        if (reply.answers.size() != before && question.unicast_response) unicast = true;
      }
    }
    for (const auto& key : with_extras) {
      const auto& p = published.at(key);
      reply.additionals.push_back(srv_record(p, kHostTtl));
      reply.additionals.push_back(txt_record(p, kOtherTtl));
      for (auto& a : address_records(p, kHostTtl, link, local_asker)) reply.additionals.push_back(std::move(a));
    }
    return reply;
  }

  void answer(const DnsMessage& q, const udp::endpoint& source) {
    // A full mDNS peer sends from the mDNS port itself; another source port marks a simple
    // resolver that expects an ordinary DNS reply back at that port.
    const bool legacy = source.port() != options.port;
    bool unicast = legacy;
    std::lock_guard lock(mu);
    // This first pass, with no link, settles whether there is anything to say and whether it goes
    // by unicast. A multicast reply is then built anew for each link.
    DnsMessage reply = reply_to(q, nullptr, source.address().is_loopback(), unicast);
    if (reply.answers.empty()) return;
    if (unicast) {
      // An off-link asker gets nothing at all; the reply is not multicast instead.
      if (!mdns_on_link(source.address(), interfaces)) return;
      if (legacy) {
        // RFC 6762 section 6.7: the query's id and question, short TTLs, no flush bits.
        reply.id = q.id;
        reply.questions = q.questions;
        for (auto* section : {&reply.answers, &reply.additionals})
          for (auto& r : *section) {
            // 120 and 4500 both become 10, since such a resolver does not hear later announcements
            // or goodbyes.
            r.ttl = std::min(r.ttl, kLegacyTtl);
            r.cache_flush = false;
          }
      }
      send_to(reply, source);
      return;
    }
    // The choice of multicast is already made, so the flag from this second pass is discarded.
    send_each_link([&](const MdnsInterface& link) {
      bool ignored = false;
      return reply_to(q, &link, false, ignored);
    });
  }

  // Works in two halves: under mu it updates the caches and collects events and questions, then it
  // delivers them with mu released. One response may complete a service from records cached
  // earlier, so an event needs SRV and TXT in the cache, not in this message.
  void take_response(const DnsMessage& m) {
    std::vector<std::pair<std::shared_ptr<MdnsBrowseStream>, ServiceResolved>> events;
    std::vector<DnsMessage> questions;
    {
      std::lock_guard lock(mu);
      // With no browse nothing would use the records, so nothing is cached.
      if (browses.empty()) return;
      const auto now = std::chrono::steady_clock::now();
      prune_cache(now);
      // Counts entries in all three maps before this response is added; past the limit everything
      // goes, and later responses fill the caches again.
      if (srv.size() + txt.size() + host_addrs.size() > kMaxCached) {
        srv.clear();
        txt.clear();
        host_addrs.clear();
        cached_at.clear();
      }
      std::set<std::string> touched;  // full-name keys
      // Names as spelled in this message, by key; the instance label shown to the reader comes
      // from here because keys are lower case.
      std::map<std::string, DnsName> names;
      std::set<std::string> hosts;
      for (const auto* section : {&m.answers, &m.additionals})
        for (const auto& r : *section) {
          const std::string key = key_of(r.name);
          switch (r.type) {
            case kTypePtr:
              // A withdrawn PTR produces no event and leaves the cached SRV and TXT alone.
              if (r.ttl == 0) break;
              touched.insert(key_of(r.target));
              names[key_of(r.target)] = r.target;
              break;
            case kTypeSrv:
              if (r.ttl == 0) {
                // A goodbye removes the entry without touching the name, so by itself it neither
                // reports the service nor asks about it.
                srv.erase(key);
                break;
              }
              srv[key] = {r.target, r.port};
              cached_at[key] = now;
              touched.insert(key);
              names[key] = r.name;
              break;
            case kTypeTxt:
              if (r.ttl == 0) {
                txt.erase(key);
                break;
              }
              txt[key] = r.data;
              cached_at[key] = now;
              touched.insert(key);
              names[key] = r.name;
              break;
            case kTypeA:
            case kTypeAaaa: {
              asio::ip::address a;
              // The length must fit the type; a record of any other size is skipped before it
              // creates a cache entry.
              if (r.type == kTypeA && r.data.size() == 4) {
                asio::ip::address_v4::bytes_type b{};
                std::copy(r.data.begin(), r.data.end(), b.begin());
                a = asio::ip::address_v4(b);
              } else if (r.type == kTypeAaaa && r.data.size() == 16) {
                asio::ip::address_v6::bytes_type b{};
                std::copy(r.data.begin(), r.data.end(), b.begin());
                a = asio::ip::address_v6(b);
              } else {
                break;
              }
              auto& set = host_addrs[key];
              cached_at[key] = now;
              if (r.cache_flush && !hosts.contains(key)) set.clear();
              hosts.insert(key);
              // TTL 0 withdraws this one address and leaves the host's others.
              if (r.ttl == 0)
                set.erase(a);
              else if (set.size() < kMaxHostAddresses)
                set.insert(a);
              break;
            }
            default: break;
          }
        }
      // Addresses that came alone resolve the services on that host again.
      for (const auto& [key, target] : srv)
        if (hosts.contains(key_of(target.first)) && names.contains(key)) touched.insert(key);
      for (const auto& key : touched) {
        const auto nit = names.find(key);
        // At least one label for the instance and one for the type are needed for the split below.
        if (nit == names.end() || nit->second.size() < 2) continue;
        const DnsName& full = nit->second;
        // The type is everything after the first label: x._zusync._udp.local. gives
        // _zusync._udp.local., and dots inside the instance label do not matter.
        const DnsName type(full.begin() + 1, full.end());
        const auto browse = browses.find(key_of(type));
        // Services of types nobody browses stop here, though their records stay cached.
        if (browse == browses.end()) continue;
        const auto s = srv.find(key);
        const auto t = txt.find(key);
        // Both halves are asked for even if only one is missing, and no event is made until a
        // response completes the pair.
        if (s == srv.end() || t == txt.end()) {
          DnsMessage q;
          q.questions.push_back({full, kTypeSrv, false});
          q.questions.push_back({full, kTypeTxt, false});
          questions.push_back(std::move(q));
          continue;
        }
        ServiceResolved ev;
        ev.instance = full.front();
        ev.port = s->second.second;
        for (auto& e : decode_txt(t->second)) ev.txt.emplace_back(std::move(e.key), std::move(e.value));
        // A service whose host address is unknown is still reported, with an empty address list,
        // while an A question goes out for the host.
        if (const auto h = host_addrs.find(key_of(s->second.first)); h != host_addrs.end())
          ev.addresses.assign(h->second.begin(), h->second.end());
        else
          questions.push_back(DnsMessage{0, 0, {{s->second.first, kTypeA, false}}, {}, {}, {}});
        events.emplace_back(browse->second.stream, std::move(ev));
      }
      // One message for what this response left open, within the budget;
      // a name not asked now is asked again at its next announcement.
      DnsMessage merged;
      // Questions past the eighth are dropped. A response naming 50 unknown instances yields 100
      // questions, of which the first 8, covering 4 instances, go out for one token.
      for (auto& q : questions)
        for (auto& one : q.questions)
          if (merged.questions.size() < kQuestionsPerMessage) merged.questions.push_back(std::move(one));
      questions.clear();
      // The emptiness test comes first so that a response leaving nothing open spends no token.
      if (!merged.questions.empty() && take_question_token(now)) questions.push_back(std::move(merged));
    }
    // Each event holds its stream by shared pointer, so a browse stopped since mu was released
    // only makes push() drop the event.
    for (auto& [stream, ev] : events) stream->push(std::move(ev));
    for (const auto& q : questions) send_multicast(q);
  }
};

MdnsResponder::MdnsResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsResponder::~MdnsResponder() { shutdown(); }

// Opens and sets up the socket, then starts the thread. Each step runs only while ec is clear, so
// the first failure is the one reported.
Result<std::shared_ptr<MdnsResponder>> MdnsResponder::create(MdnsResponderOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  boost::system::error_code ec;
  auto& s = impl->socket;
  s.open(udp::v4(), ec);
  // Both reuse options must be set before bind to have effect; they let several responders on one
  // machine share the port.
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    const int one = 1;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec.assign(errno, boost::system::system_category());
  }
  if (!ec) s.set_option(asio::ip::multicast::hops(255), ec);
  // Lets programs on the same machine hear each other; it also brings this responder's own
  // messages back to it.
  if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), impl->options.port), ec);
  if (ec) return fail(Error(ec.message()).context("UDP " + std::to_string(impl->options.port)));
  impl->join_interfaces();
  // The receive must be pending before the thread starts, because io.run() returns as soon as it
  // has no work.
  impl->receive();
  // Moving the unique_ptr below does not move the Impl itself, so the pointer the thread holds
  // stays good.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] {
      ::pthread_setname_np(::pthread_self(), "zu-mdns");
      raw->io.run();
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return std::shared_ptr<MdnsResponder>(new MdnsResponder(std::move(impl)));
}

// Invalid input is refused here, on the caller's thread; success means the announcement is queued,
// not that it was sent. Registering the same full name again, in any letter case, replaces the
// earlier record.
Status MdnsResponder::register_service(ServiceRecord record) {
  const auto type = parse_dotted_name(record.service_type);
  const auto host = parse_dotted_name(record.host_name);
  if (!type) return fail("tipo de servicio no válido");
  if (!host) return fail("nombre de máquina no válido");
  if (record.instance.empty() || record.instance.size() > kMaxLabel) return fail("nombre de instancia no válido");
  for (const auto& [k, v] : record.txt)
    if (k.empty() || k.size() + 1 + v.size() > 255) return fail("propiedad TXT no válida");
  Published p{record, *type, {}, *host};
  // The instance goes in as one label, so dots within it do not split it.
  p.full.push_back(record.instance);
  p.full.insert(p.full.end(), type->begin(), type->end());
  const std::string key = key_of(p.full);
  Impl* d = impl_.get();
  const bool queued = d->run([d, p = std::move(p), key]() mutable {
    d->join_interfaces();
    {
      // Scoped so that mu is free again before announce(), which locks it.
      std::lock_guard lock(d->mu);
      d->published[key] = std::move(p);
    }
    d->announce(key, false);
    d->announce_later(key);
  });
  if (!queued) return fail("el respondedor mDNS está parado");
  return {};
}

void MdnsResponder::unregister_service(std::string_view full_name) {
  const auto name = parse_dotted_name(full_name);
  if (!name) return;
  Impl* d = impl_.get();
  d->run([d, key = key_of(*name)] {
    // The goodbye is built from the published entry, so it must go out before the erase, and
    // before mu is taken here because announce() takes it.
    d->announce(key, true);
    std::lock_guard lock(d->mu);
    d->published.erase(key);
  });
}

// Returns the stream at once and queues the first question; a second question follows a second
// later. There is one browse per type, so a new one closes the stream of the one before, whose
// reader then gets Closed.
Result<std::shared_ptr<MdnsBrowseStream>> MdnsResponder::browse(std::string_view service_type) {
  const auto type = parse_dotted_name(service_type);
  if (!type) return fail("tipo de servicio no válido");
  auto stream = std::make_shared<MdnsBrowseStream>();
  Impl* d = impl_.get();
  const std::string key = key_of(*type);
  const bool queued = d->run([d, type = *type, key, stream] {
    d->join_interfaces();
    {
      std::lock_guard lock(d->mu);
      auto& b = d->browses[key];
      if (b.stream) b.stream->close();
      b = {type, stream};
      // Afresh: what earlier cycles learnt of the type's instances is dropped.
      const auto of_type = [&](const auto& e) { return e.first.ends_with("." + key); };
      std::erase_if(d->srv, of_type);
      std::erase_if(d->txt, of_type);
    }
    d->send_multicast(d->type_question(type));
    d->ask_later(key);
  });
  if (!queued) return fail("el respondedor mDNS está parado");
  return stream;
}

// Acts directly under mu instead of queueing, so the stream is already closed when this returns.
void MdnsResponder::stop_browse(std::string_view service_type) {
  const auto type = parse_dotted_name(service_type);
  if (!type) return;
  Impl* d = impl_.get();
  std::lock_guard lock(d->mu);
  if (auto it = d->browses.find(key_of(*type)); it != d->browses.end()) {
    it->second.stream->close();
    d->browses.erase(it);
  }
}

void MdnsResponder::shutdown() {
  Impl* d = impl_.get();
  std::vector<std::shared_ptr<MdnsBrowseStream>> streams;
  {
    std::lock_guard lock(d->mu);
    // Calls may repeat: only the first queues the closing handler.
    if (!d->shut) {
      d->shut = true;
      // After whatever is queued (a goodbye, say): close and stop.
      asio::post(d->io, [d] {
        boost::system::error_code ec;
        d->socket.close(ec);
        d->io.stop();
      });
    }
    for (auto& [key, b] : d->browses) streams.push_back(b.stream);
    d->browses.clear();
  }
  // Closed with mu released, from the copies gathered above, so that readers waiting in next()
  // wake and end.
  for (auto& s : streams) s->close();
  // A later call, such as the destructor's after an explicit shutdown, finds the thread already
  // dealt with and stops here.
  if (!d->thread.joinable()) return;
  if (d->thread.get_id() != std::this_thread::get_id())
    d->thread.join();
  else
    d->thread.detach();
}

}  // namespace zu::net
