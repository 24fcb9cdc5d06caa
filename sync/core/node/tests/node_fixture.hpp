// Test support for whole nodes: a node in a temporary folder of its own,
// pairing done in-process (admission by the host, adoption by the joiner),
// and an in-memory record transport: every live session of every node is a
// FakeSession that queues what the node offers; deliver() hands the queued
// messages to their nodes in a seeded random order, some of them twice.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "group_fixture.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/sync/node/node.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync::testing {

inline EngineConfig node_config(const std::filesystem::path& base, std::string name) {
  EngineConfig c;
  c.data_dir = base / "data";
  c.root = base / "root";
  c.name = std::move(name);
  c.listen.port = kDefaultPort;
  c.advertise = std::vector<SocketAddress>{*parse_socket_address("127.0.0.1:47830")};
  return c;
}

struct TestNode {
  ::zu::testing::TempDir dir{"zu-node"};
  std::string name;
  std::shared_ptr<NodeState> node;
  std::function<void(EngineConfig&)> tweak;  // changes to the test configuration

  explicit TestNode(std::string device_name, std::function<void(EngineConfig&)> config_tweak = {})
      : name(std::move(device_name)), tweak(std::move(config_tweak)) {
    reopen();
  }

  void reopen() {
    node.reset();
    EngineConfig config = node_config(dir.path(), name);
    if (tweak) tweak(config);
    auto opened = node_open(std::move(config), ::zu::testing::test_pool());
    ASSERT_TRUE(opened) << opened.error().text();
    node = std::move(*opened);
  }
  NodeState& operator*() const { return *node; }
  NodeState* operator->() const { return node.get(); }
  std::filesystem::path data() const { return dir.path() / "data"; }
};

inline void pair(TestNode& host, TestNode& joiner) {
  auto info = node_own_device_info(*joiner);
  ASSERT_TRUE(info) << info.error().text();
  auto added = node_admit_device(*host, *info);
  ASSERT_TRUE(added) << added.error().text();
  auto payload = node_pair_payload(*host);
  ASSERT_TRUE(payload) << payload.error().text();
  auto name = node_adopt_group(*joiner, std::move(*payload), host->key_hex);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, host.name);
}

class Transport;

struct FakeSession : PeerSession {
  Transport* transport = nullptr;
  NodeState* to = nullptr;
  std::mutex mu;
  bool closed = false;
  std::uint32_t code = 0;
  std::string reason;

  void close(std::uint32_t c, std::string_view r) override {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    code = c;
    reason = r;
  }
  bool offer(const Msg& msg) override;
  std::pair<std::uint32_t, std::string> closed_with() {
    std::lock_guard lock(mu);
    return {code, reason};
  }
};

class Transport {
 public:
  explicit Transport(unsigned seed) : rng_(seed) {}

  void push(NodeState* to, std::vector<Record> records) {
    std::lock_guard lock(mu_);
    queue_.push_back({to, std::move(records)});
  }

  // Every node gets a session to every other.
  void connect(const std::vector<TestNode*>& nodes) {
    for (auto* from : nodes)
      for (auto* to : nodes) {
        if (from == to) continue;
        auto s = std::make_shared<FakeSession>();
        s->transport = this;
        s->to = to->node.get();
        sessions_[{from->node.get(), to->node.get()}] = s;
        std::lock_guard lock((*from)->sessions_mu);
        (*from)->sessions[to->node->device_id] = s;
      }
  }

  FakeSession& session(const TestNode& from, const TestNode& to) { return *sessions_.at({from.node.get(), to.node.get()}); }

  // Until nothing is queued: a random message, its records shuffled, and
  // now and then the same message again later.
  void deliver() {
    for (int steps = 0; steps < 10000; ++steps) {
      Message m;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        const std::size_t i = std::uniform_int_distribution<std::size_t>(0, queue_.size() - 1)(rng_);
        m = std::move(queue_[i]);
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
        std::shuffle(m.records.begin(), m.records.end(), rng_);
        if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0) queue_.push_back(m);
      }
      auto received = node_receive_group_records(*m.to, m.records);
      ASSERT_TRUE(received) << received.error().text();
    }
    FAIL() << "the records never stopped echoing";
  }

 private:
  struct Message {
    NodeState* to = nullptr;
    std::vector<Record> records;
  };
  std::mutex mu_;
  std::vector<Message> queue_;
  std::mt19937 rng_;
  std::map<std::pair<NodeState*, NodeState*>, std::shared_ptr<FakeSession>> sessions_;
};

inline bool FakeSession::offer(const Msg& msg) {
  {
    std::lock_guard lock(mu);
    if (closed) return false;
  }
  if (const auto* r = std::get_if<Msg::Records>(&msg.v)) transport->push(to, r->records);
  return true;
}

inline std::uint32_t current_counter(const NodeState& node) {
  auto ring = node_keyring_copy(node);
  if (!ring) return 0;
  auto cur = keyring_current_epoch(*ring);
  return cur ? cur->counter : 0;
}

}  // namespace zu::sync::testing
