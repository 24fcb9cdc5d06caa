// LAN discovery over DNS-SD on multicast DNS: an advertiser that publishes
// one service record and registers it again every 30 s, and a browser that
// asks for a service type in cycles of 20 s and turns every resolved instance
// of another device into a Found event, reporting a device Lost once it has
// not been resolved for more than 75 s. Each runs on a detached thread of its
// own ("zu-mdns-adv", "zu-mdns-browse") with a responder instance of its own;
// destroying a handle stops its thread within half a second without waiting
// for it. Handle operations are safe from any thread.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/net/mdns/responder.hpp"

namespace zu::net {

inline constexpr std::string_view kZusyncServiceType = "_zusync._udp.local.";

using MdnsClock = std::chrono::steady_clock;

// The rhythm of both threads; tests shorten it or move the clock by hand.
struct MdnsTimings {
  std::chrono::milliseconds reregister{30'000};
  std::chrono::milliseconds cycle{20'000};
  std::chrono::milliseconds lost_after{75'000};
  std::chrono::milliseconds poll{500};
  std::function<MdnsClock::time_point()> now = [] { return MdnsClock::now(); };
};

struct MdnsOptions {
  MdnsResponderOptions responder;
  MdnsTimings timings;
};

using TxtPairs = std::vector<std::pair<std::string, std::string>>;

// TXT `id` = the instance first, then the caller's pairs but any keyed
// exactly "id"; host name = the instance with A-Z lowered + ".local.";
// addresses automatic. Errors: the names and TXT strings DNS cannot carry.
Result<ServiceRecord> mdns_service_info(std::string_view service_type, std::string_view instance, std::uint16_t port,
                                        const TxtPairs& extra);

class MdnsAdvertiser {
 public:
  ~MdnsAdvertiser();
  MdnsAdvertiser(const MdnsAdvertiser&) = delete;
  MdnsAdvertiser& operator=(const MdnsAdvertiser&) = delete;
  const std::string& full_name() const { return full_name_; }
  // The record the thread registers again at each turn.
  ServiceRecord current() const;

  struct Shared;

 private:
  friend Result<std::unique_ptr<MdnsAdvertiser>> start_mdns_advertiser(std::string_view, std::string_view,
                                                                         std::uint16_t, const TxtPairs&, MdnsOptions);
  friend Status mdns_reannounce(MdnsAdvertiser&, std::string_view, std::string_view, std::uint16_t, const TxtPairs&);
  MdnsAdvertiser() = default;
  std::string full_name_;
  std::shared_ptr<Shared> shared_;
};

// Registers the record at once and starts "zu-mdns-adv". Errors: the
// responder's, with the context "mDNS"; the record's; the thread's.
Result<std::unique_ptr<MdnsAdvertiser>> start_mdns_advertiser(std::string_view service_type, std::string_view instance,
                                                              std::uint16_t port, const TxtPairs& extra,
                                                              MdnsOptions options = {});
// Registers a new record on the advertiser's responder and, once that
// succeeded, makes it the one the thread keeps registering (the 30 s rhythm
// goes on); on an error the previous record stays.
Status mdns_reannounce(MdnsAdvertiser& advertiser, std::string_view service_type, std::string_view instance,
                       std::uint16_t port, const TxtPairs& extra);

struct LanFound {
  std::string id;
  std::vector<boost::asio::ip::udp::endpoint> addrs;
  std::map<std::string, std::string> txt;
  friend bool operator==(const LanFound&, const LanFound&) = default;
};
struct LanLost {
  std::string id;
  friend bool operator==(const LanLost&, const LanLost&) = default;
};
using LanEvent = std::variant<LanFound, LanLost>;

// The browse thread's memory of when each device was last resolved, and the
// rules that turn resolutions into events. Used by one thread at a time.
// The devices a LAN can hold us to at once: past it a new id pushes out the
// one seen longest ago, which is then lost, so a flood of ids costs no memory.
inline constexpr std::size_t kMaxLanPeers = 256;

class LanPeerTable {
 public:
  explicit LanPeerTable(std::optional<std::string> own_id, std::chrono::milliseconds lost_after = std::chrono::seconds(75),
                        std::size_t most = kMaxLanPeers)
      : own_id_(std::move(own_id)), lost_after_(lost_after), most_(most) {}
  // The Found event of one resolution, or none when it carries no usable
  // `id` or this device's own (the table is then left alone).
  std::optional<LanFound> resolved(const ServiceResolved& r, MdnsClock::time_point now);
  // The ids last resolved more than lost_after ago, and those pushed out by
  // newer ones, removed from the table.
  std::vector<std::string> expire(MdnsClock::time_point now);
  std::size_t size() const { return seen_.size(); }

 private:
  std::optional<std::string> own_id_;
  std::chrono::milliseconds lost_after_;
  std::size_t most_;
  std::map<std::string, MdnsClock::time_point> seen_;
  std::vector<std::string> pushed_out_;
};

class MdnsBrowser {
 public:
  ~MdnsBrowser();
  MdnsBrowser(const MdnsBrowser&) = delete;
  MdnsBrowser& operator=(const MdnsBrowser&) = delete;

  enum class Wait { Event, TimedOut, Ended };
  // The next event, waiting until the deadline; Ended once the thread has
  // ended and every queued event was taken.
  Wait next(LanEvent& out, MdnsClock::time_point deadline);

  struct Shared;

 private:
  friend Result<std::unique_ptr<MdnsBrowser>> start_mdns_browser(std::string_view, std::optional<std::string>,
                                                                   MdnsOptions);
  MdnsBrowser() = default;
  std::string service_type_;
  std::shared_ptr<Shared> shared_;
};

// Starts "zu-mdns-browse". Errors: the responder's, with the context "mDNS";
// the thread's.
Result<std::unique_ptr<MdnsBrowser>> start_mdns_browser(std::string_view service_type,
                                                        std::optional<std::string> own_id, MdnsOptions options = {});

}  // namespace zu::net
