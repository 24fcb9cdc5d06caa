/*
 * Builds small test networks out of Linux network namespaces by running the ip tool. create makes
 * a namespace and hands out the object that owns it, link and link_through join two of them by
 * veth pairs, directly or over a bridge in a third, and enter moves the calling thread inside. The
 * name is the ownership mark: an object with an empty name deletes nothing.
 */
#include "zu/testing/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "zu/testing/process.hpp"

namespace zu::testing {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

bool ip(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{kIp};
  argv.insert(argv.end(), args);
  return run_process(argv).ok();
}

std::string g_reason;

}  // namespace

std::optional<NetNamespace> NetNamespace::create(std::string_view tag) {
  if (::geteuid() != 0) {
    g_reason = "network namespaces need root";
    return std::nullopt;
  }
  if (::access(kIp, X_OK) != 0) {
    g_reason = "no /usr/sbin/ip";
    return std::nullopt;
  }
  static std::atomic<int> counter{0};
  // The process id keeps parallel test programs apart and the counter keeps calls within one
  // apart: tag t in process 1234 gives zu-t-1234-0, then zu-t-1234-1.
  std::string name = "zu-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (!ip({"netns", "add", name})) {
    g_reason = "ip netns add failed";
    return std::nullopt;
  }
  // ns owns the namespace from here, so the failure return below deletes it through the
  // destructor.
  NetNamespace ns(name);
  if (!ip({"-n", name, "link", "set", "lo", "up", "multicast", "on"})) {
    g_reason = "could not bring up the namespace's loopback";
    return std::nullopt;
  }
  return ns;
}

std::string NetNamespace::unavailable_reason() { return g_reason; }

NetNamespace::NetNamespace(NetNamespace&& other) noexcept
    : name_(std::move(other.name_)), ports_(std::move(other.ports_)) {
  // A moved-from string need not be empty, and a name left here would have the namespace deleted
  // twice.
  other.name_.clear();
}

NetNamespace& NetNamespace::operator=(NetNamespace&& other) noexcept {
  if (this != &other) {
    if (!name_.empty()) ip({"netns", "del", name_});
    name_ = std::move(other.name_);
    ports_ = std::move(other.ports_);
    other.name_.clear();
  }
  return *this;
}

NetNamespace::~NetNamespace() {
  if (!name_.empty()) ip({"netns", "del", name_});
}

bool NetNamespace::link(NetNamespace& a, NetNamespace& b, int net) {
  static std::atomic<int> counter{0};
  // Linux limits interface names to 15 characters, hence the remainder: process 1234567 gives
  // 34567x0, and va34567x0 has nine.
  const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
  const std::string va = "va" + tag, vb = "vb" + tag;  // at most 15 characters
  const std::string prefix = "10." + std::to_string(net) + ".0.";
  return ip({"link", "add", va, "netns", a.name_, "type", "veth", "peer", "name", vb, "netns", b.name_}) &&
         ip({"-n", a.name_, "addr", "add", prefix + "1/24", "dev", va}) &&
         ip({"-n", b.name_, "addr", "add", prefix + "2/24", "dev", vb}) &&
         ip({"-n", a.name_, "link", "set", va, "up", "multicast", "on"}) &&
         ip({"-n", b.name_, "link", "set", vb, "up", "multicast", "on"});
}

bool NetNamespace::link_through(NetNamespace& a, NetNamespace& middle, NetNamespace& b, int net) {
  static std::atomic<int> counter{0};
  const std::string tag = std::to_string(::getpid() % 100000) + "s" + std::to_string(counter++);
  const std::string prefix = "10." + std::to_string(net) + ".0.";
  const std::string bridge = "br" + tag;
  if (!ip({"-n", middle.name_, "link", "add", bridge, "type", "bridge"}) ||
      !ip({"-n", middle.name_, "link", "set", bridge, "up"}))
    return false;
  int host = 1;
  for (NetNamespace* end : {&a, &b}) {
    const std::string outer = "h" + std::to_string(host) + tag, port = "p" + std::to_string(host) + tag;
    if (!ip({"link", "add", outer, "netns", end->name_, "type", "veth", "peer", "name", port, "netns", middle.name_}) ||
        !ip({"-n", end->name_, "addr", "add", prefix + std::to_string(host) + "/24", "dev", outer}) ||
        !ip({"-n", end->name_, "link", "set", outer, "up", "multicast", "on"}) ||
        !ip({"-n", middle.name_, "link", "set", port, "master", bridge}) ||
        !ip({"-n", middle.name_, "link", "set", port, "up"}))
      return false;
    // Both sides record their end, so set_ports_up can cut the path from the middle or from an
    // outer namespace.
    middle.ports_.push_back(port);
    end->ports_.push_back(outer);
    ++host;
  }
  return true;
}

bool NetNamespace::set_ports_up(bool up) {
  bool ok = !ports_.empty();
  // The command stands before && ok so that one failure does not keep the remaining ports from
  // being switched.
  for (const auto& port : ports_) ok = ip({"-n", name_, "link", "set", port, up ? "up" : "down"}) && ok;
  return ok;
}

bool NetNamespace::enter() const {
  const std::string path = "/var/run/netns/" + name_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zu::testing
