/*
 * Keeps the pairing state the API shows and the functions that start, join and cancel a pairing.
 * Until a node is attached the state lives in the board's own slot; afterwards reads and writes go
 * to the node's. plug_node_pairing attaches the node and installs the three functions, and may run
 * again to replace them: serve_main first plugs them in without an endpoint, then
 * default_network_start does so with one.
 */
#include "zu/sync/api/pairing.hpp"

#include "blocking.hpp"
#include "zu/sync/node/pairing.hpp"

namespace zu::sync {

void PairingBoard::attach(std::shared_ptr<NodeState> node) {
  std::lock_guard lock(mu_);
  node_ = std::move(node);
}

PairingSlot& PairingBoard::slot() const {
  std::lock_guard lock(mu_);
  return node_ ? node_->pairing : own_;
}

std::optional<PairingSession> PairingBoard::snapshot() const { return slot().snapshot(); }

void PairingBoard::set(std::optional<PairingSession> session) { slot().set(std::move(session)); }

bool PairingBoard::open() const {
  std::shared_ptr<NodeState> node;
  {
    // The copied pointer keeps the node alive for the check below, which runs without mu_.
    std::lock_guard lock(mu_);
    node = node_;
  }
  if (node) return node_pairing_open(*node);
  const auto s = own_.snapshot();
  return s && pairing_session_open(*s, std::chrono::steady_clock::now());
}

json::Value PairingBoard::status_value() const {
  return pair_status_value(snapshot(), std::chrono::steady_clock::now());
}

void PairingBoard::cancel() {
  CancelFn cancel;
  {
    // Copied out so the callback runs without mu_ held.
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel)
    cancel();
  else
    set(std::nullopt);
}

void PairingBoard::set_exchange(StartFn start, JoinFn join, CancelFn cancel) {
  std::lock_guard lock(mu_);
  start_ = std::move(start);
  join_ = std::move(join);
  cancel_ = std::move(cancel);
}

PairingBoard::StartFn PairingBoard::starter() const {
  std::lock_guard lock(mu_);
  return start_;
}

PairingBoard::JoinFn PairingBoard::joiner() const {
  std::lock_guard lock(mu_);
  return join_;
}

void plug_node_pairing(PairingBoard& board, std::shared_ptr<NodeState> node, BlockingPool& pool, EndpointFn endpoint) {
  board.attach(node);
  std::weak_ptr<NodeState> weak = node;
  auto start = [weak](bool fresh) -> Result<PairStart> {
    auto n = weak.lock();
    if (!n) return fail("not_running");
    auto started = ZU_TRY(node_pair_start(*n, fresh));
    return PairStart{std::move(started.code), std::move(started.link), started.expires_secs};
  };
  // The captures live in the JoinFn, not in the coroutine frame, so the caller keeps it alive
  // until the coroutine ends; the pool must outlive it too.
  auto join = [weak, pool = &pool, endpoint = std::move(endpoint)](
                  std::optional<SocketAddress> host, std::string input) -> boost::asio::awaitable<Result<std::string>> {
    auto job = [weak, endpoint, host, input = std::move(input)]() -> Result<std::string> {
      // Locked when the job runs, not when it is queued.
      auto n = weak.lock();
      if (!n) return fail("not_running");
      return node_pair_join(*n, endpoint ? endpoint() : nullptr, input, host);
    };
    co_return co_await detail::run_blocking<std::string>(*pool, std::move(job));
  };
  auto cancel = [weak] {
    if (auto n = weak.lock()) node_pair_cancel(*n);
  };
  board.set_exchange(std::move(start), std::move(join), std::move(cancel));
}

}  // namespace zu::sync
