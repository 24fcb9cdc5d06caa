// Test support: network namespaces of the test's own (ip netns, as root), so
// multicast and port 5353 traffic never leaves them; a veth pair joins two.
// A namespace is entered by a thread: run_in() runs a function on a thread
// that has entered it, and sockets and threads made there stay in it.
// Objects are used by one thread at a time; each removes its namespace when
// destroyed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace zu::testing {

class NetNamespace {
 public:
  // A fresh namespace with its loopback up and multicast-capable; none when
  // this process may not make one (not root, no `ip`): the test skips.
  static std::optional<NetNamespace> create(std::string_view tag);
  // Why create() gave nothing, for the skip message.
  static std::string unavailable_reason();

  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&& other) noexcept;
  ~NetNamespace();

  const std::string& name() const { return name_; }

  // Joins `a` and `b` with a veth pair: a gets 10.<net>.0.1/24, b 10.<net>.0.2/24.
  static bool link(NetNamespace& a, NetNamespace& b, int net);
  // Joins `a` and `b` through a switch (a bridge) in `middle`, with the same
  // addresses as link(). set_ports_up() takes this namespace's ends of those
  // links down or up again: on the switch, a cut both hosts see as a lost
  // carrier (what they send is dropped, with no error); on a host, its own
  // link taken down (its sends fail at once, the other loses its carrier).
  static bool link_through(NetNamespace& a, NetNamespace& middle, NetNamespace& b, int net);
  bool set_ports_up(bool up);

  // Runs f() on a thread inside the namespace and returns what it returns.
  template <class F>
  auto run_in(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        enter();
        f();
      });
      t.join();
    } else {
      std::optional<R> out;
      std::thread t([&] {
        enter();
        out.emplace(f());
      });
      t.join();
      return std::move(*out);
    }
  }

  // Moves the calling thread into the namespace (false when that failed).
  bool enter() const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
  std::vector<std::string> ports_;  // its veth ends of link_through()
};

}  // namespace zu::testing
