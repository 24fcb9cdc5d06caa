/*
 * Builds the LAN advertiser and browser on top of the responder. Each handle and its detached
 * thread hold the same Shared state, so the thread can finish its last turn after the handle is
 * gone. The advertiser's thread copies `current` under the mutex and registers it again at
 * intervals. The browser's thread browses in cycles, passes each resolution through a LanPeerTable
 * of its own and queues the resulting events, which next() takes from the caller's side.
 * Destructors set `stop` before they shut the responder down.
 */
#include "zu/net/mdns/mdns.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "zu/utf8.hpp"

namespace zu::net {

namespace asio = boost::asio;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool link_local_v6(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  // Matches fe80::/10, so febf:: is link-local and fec0:: is not.
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

// Sorted IPv4 first, then IPv6, each by its bytes.
bool address_less(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

template <class F>
Status start_thread(const char* name, F&& body) {
  try {
    // `name` is kept as a bare pointer, so it must outlive the call, as a literal does.
    // std::thread throws when the system refuses a thread; that becomes an error result.
    std::thread([name, body = std::forward<F>(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

Result<std::shared_ptr<MdnsResponder>> new_responder(const MdnsResponderOptions& options) {
  auto r = MdnsResponder::create(options);
  if (!r) return fail(std::move(r).error().context("mDNS"));
  return r;
}

}  // namespace

Result<ServiceRecord> mdns_service_info(std::string_view service_type, std::string_view instance, std::uint16_t port,
                                        const TxtPairs& extra) {
  ServiceRecord r;
  r.service_type = service_type;
  r.instance = instance;
  r.full_name = std::string(instance) + "." + std::string(service_type);
  r.host_name = ascii_lower(instance) + ".local.";
  r.port = port;
  r.txt.emplace_back("id", std::string(instance));
  // A caller's "id" is dropped without an error, so the instance stays the one value browsers read
  // as the device id.
  for (const auto& [k, v] : extra)
    if (k != "id") r.txt.emplace_back(k, v);
  r.auto_addresses = true;
  if (!service_type.ends_with('.') || service_type.size() < 2) return fail("tipo de servicio no válido");
  if (instance.empty() || instance.size() > 63) return fail("nombre de instancia no válido");
  if (instance.find('.') != std::string_view::npos) return fail("nombre de máquina no válido");
  // The 1 is for the "=" sign: key "id" leaves 252 bytes for its value.
  for (const auto& [k, v] : r.txt)
    if (k.empty() || k.find('=') != std::string::npos || k.size() + 1 + v.size() > 255)
      return fail("propiedad TXT no válida: " + k);
  return r;
}

// ---- advertiser ----

struct MdnsAdvertiser::Shared {
  std::shared_ptr<MdnsResponder> responder;
  MdnsTimings timings;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  ServiceRecord current;
};

MdnsAdvertiser::~MdnsAdvertiser() {
  // Set first, so a thread waking from here on leaves before it registers again. Unregistering
  // must come before shutdown, which still sends the queued goodbye.
  shared_->stop = true;
  shared_->responder->unregister_service(full_name_);
  shared_->responder->shutdown();
}

ServiceRecord MdnsAdvertiser::current() const {
  std::lock_guard lock(shared_->mu);
  return shared_->current;
}

Result<std::unique_ptr<MdnsAdvertiser>> start_mdns_advertiser(std::string_view service_type, std::string_view instance,
                                                              std::uint16_t port, const TxtPairs& extra,
                                                              MdnsOptions options) {
  auto shared = std::make_shared<MdnsAdvertiser::Shared>();
  shared->responder = ZU_TRY(new_responder(options.responder));
  shared->timings = std::move(options.timings);
  // Checked once the responder is up, so a socket error wins over a bad name, and every failure
  // from here on has to shut the responder down.
  auto record = mdns_service_info(service_type, instance, port, extra);
  if (!record) {
    shared->responder->shutdown();
    return std::unexpected(std::move(record).error());
  }
  if (auto r = shared->responder->register_service(*record); !r) {
    shared->responder->shutdown();
    return std::unexpected(std::move(r).error());
  }
  shared->current = *record;
  auto status = start_thread("zu-mdns-adv", [shared] {
    auto last = shared->timings.now();
    while (!shared->stop) {
      // Sleeps in short slices so that `stop` is noticed soon: by default about 60 slices make up
      // one 30 s turn.
      std::this_thread::sleep_for(shared->timings.poll);
      if (shared->stop) break;
      const auto now = shared->timings.now();
      if (now - last < shared->timings.reregister) continue;
      last = now;
      ServiceRecord copy;
      {
        // Only the copy is made under the lock, so current() and mdns_reannounce never wait for a
        // registration.
        std::lock_guard lock(shared->mu);
        copy = shared->current;
      }
      (void)shared->responder->register_service(std::move(copy));  // retried at the next turn
    }
  });
  if (!status) {
    shared->responder->shutdown();
    return std::unexpected(std::move(status).error());
  }
  // Created last, so the destructor can rely on shared_ and its responder being set.
  std::unique_ptr<MdnsAdvertiser> handle(new MdnsAdvertiser());
  handle->full_name_ = record->full_name;
  handle->shared_ = std::move(shared);
  return handle;
}

Status mdns_reannounce(MdnsAdvertiser& advertiser, std::string_view service_type, std::string_view instance,
                       std::uint16_t port, const TxtPairs& extra) {
  auto record = ZU_TRY(mdns_service_info(service_type, instance, port, extra));
  ZU_TRY(advertiser.shared_->responder->register_service(record));
  std::lock_guard lock(advertiser.shared_->mu);
  advertiser.shared_->current = std::move(record);
  return {};
}

// ---- browser ----

std::optional<LanFound> LanPeerTable::resolved(const ServiceResolved& r, MdnsClock::time_point now) {
  LanFound found;
  for (const auto& [key, value] : r.txt) {
    std::string text;
    if (value) text.assign(value->begin(), value->end());
    // Bad UTF-8 becomes an empty text under its key, so a broken "id" is refused by the check
    // below.
    if (!utf8_valid(text)) text.clear();
    found.txt[key] = std::move(text);  // a repeated key: the last one
  }
  const auto id = found.txt.find("id");
  if (id == found.txt.end() || id->second.empty() || (own_id_ && id->second == *own_id_)) return std::nullopt;
  found.id = id->second;
  std::vector<asio::ip::address> addrs;
  // Link-local IPv6 addresses are left out. The others are rebuilt from their bytes alone, so one
  // address seen with two scopes compares equal and is merged after the sort.
  for (const auto& a : r.addresses) {
    if (a.is_v4())
      addrs.push_back(a);
    else if (!link_local_v6(a.to_v6()))
      addrs.push_back(asio::ip::address_v6(a.to_v6().to_bytes()));  // flow and scope 0
  }
  std::sort(addrs.begin(), addrs.end(), address_less);
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  for (const auto& a : addrs) found.addrs.emplace_back(a, r.port);
  // Only a new id can push one out: with 256 known, a repeat just renews its time, while a 257th
  // drops the oldest. A limit of 0 means no limit.
  if (!seen_.contains(found.id) && seen_.size() >= most_ && most_ > 0) {
    const auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    pushed_out_.push_back(oldest->first);
    seen_.erase(oldest);
  }
  seen_[found.id] = now;
  return found;
}

std::vector<std::string> LanPeerTable::expire(MdnsClock::time_point now) {
  std::vector<std::string> gone;
  gone.swap(pushed_out_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    // Strictly more: at exactly 75 s a device stays. With the default timings it can miss the
    // cycles at 20, 40 and 60 s and still be kept.
    if (now - it->second > lost_after_) {
      gone.push_back(it->first);
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

struct MdnsBrowser::Shared {
  std::shared_ptr<MdnsResponder> responder;
  std::string service_type;
  MdnsTimings timings;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<LanEvent> queue;
  bool ended = false;
  bool receiver_gone = false;

  // False when nobody will ever take the event.
  bool send(LanEvent e) {
    {
      std::lock_guard lock(mu);
      if (receiver_gone) return false;
      queue.push_back(std::move(e));
    }
    cv.notify_all();
    return true;
  }
  void end() {
    {
      // Changed under the mutex, or next() could miss the wake-up between its test and its wait.
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

namespace {

void browse_loop(const std::shared_ptr<MdnsBrowser::Shared>& s, LanPeerTable& table) {
  const MdnsTimings& t = s->timings;
  while (!s->stop) {
    // Browsing anew makes present devices resolve again, which renews their times in the table;
    // otherwise they would expire while still there. An error ends the thread.
    auto stream = s->responder->browse(s->service_type);
    if (!stream) return;
    const auto deadline = t.now() + t.cycle;
    while (t.now() < deadline && !s->stop) {
      ServiceResolved r;
      switch ((*stream)->next(r, t.poll)) {
        case MdnsBrowseStream::Wait::Event:
          if (auto found = table.resolved(r, t.now())) {
            // A device the new one pushed out is lost before the new one is found.
            for (auto& id : table.expire(t.now())) (void)s->send(LanLost{std::move(id)});
            if (!s->send(std::move(*found))) return;
          }
          break;
        // Keeps a closed stream from spinning this loop until the cycle ends.
        case MdnsBrowseStream::Wait::Closed: std::this_thread::sleep_for(t.poll); break;
        case MdnsBrowseStream::Wait::TimedOut: break;
      }
      // Runs after timeouts too, so devices are reported lost even when nothing answers.
      for (auto& id : table.expire(t.now())) (void)s->send(LanLost{std::move(id)});
    }
    s->responder->stop_browse(s->service_type);
  }
}

}  // namespace

MdnsBrowser::~MdnsBrowser() {
  shared_->stop = true;
  {
    std::lock_guard lock(shared_->mu);
    shared_->receiver_gone = true;
  }
  shared_->responder->stop_browse(service_type_);
  shared_->responder->shutdown();
}

MdnsBrowser::Wait MdnsBrowser::next(LanEvent& out, MdnsClock::time_point deadline) {
  std::unique_lock lock(shared_->mu);
  if (!shared_->cv.wait_until(lock, deadline, [&] { return !shared_->queue.empty() || shared_->ended; }))
    return Wait::TimedOut;
  // Queued events go first, even after the thread has ended or when the deadline is already past.
  if (shared_->queue.empty()) return Wait::Ended;
  out = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return Wait::Event;
}

Result<std::unique_ptr<MdnsBrowser>> start_mdns_browser(std::string_view service_type,
                                                        std::optional<std::string> own_id, MdnsOptions options) {
  auto shared = std::make_shared<MdnsBrowser::Shared>();
  shared->responder = ZU_TRY(new_responder(options.responder));
  shared->service_type = service_type;
  shared->timings = std::move(options.timings);
  const auto lost_after = shared->timings.lost_after;
  auto status = start_thread("zu-mdns-browse", [shared, own_id = std::move(own_id), lost_after] {
    // Lives on this thread's stack, so it needs no lock.
    LanPeerTable table(own_id, lost_after);
    browse_loop(shared, table);
    // Reached however the loop ends, so a waiting next() returns Ended instead of sitting out its
    // deadline.
    shared->end();
  });
  if (!status) {
    shared->responder->shutdown();
    return std::unexpected(std::move(status).error());
  }
  std::unique_ptr<MdnsBrowser> handle(new MdnsBrowser());
  handle->service_type_ = service_type;
  handle->shared_ = std::move(shared);
  return handle;
}

}  // namespace zu::net
