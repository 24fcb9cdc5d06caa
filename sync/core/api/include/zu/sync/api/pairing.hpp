// The pairing session as the local API sees it: none, or one session that is
// waiting, paired or failed, with its deadline and wrong-code count. The
// pairing exchange fills it through the board's seams; until one is plugged
// in, the board stays empty and the API gives the answers for no pairing.
// Every member is safe from any thread; the lock is held only to copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/sync/store/config.hpp"

namespace zu::sync {

inline constexpr std::uint32_t kPairMaxFailedCodes = 5;

struct PairingSession {
  enum class State { Waiting, Paired, Failed };
  State state = State::Waiting;
  std::string code;
  std::chrono::steady_clock::time_point deadline;
  std::uint32_t failed_codes = 0;
  std::string name;   // Paired: the joined device
  std::string error;  // Failed: the failure text
};

// What pair.start answers: the node's code, link (without &a= and &v=) and
// seconds left.
struct PairStart {
  std::string code;
  std::string link;
  std::uint64_t expires_secs = 0;
};

class PairingBoard {
 public:
  using StartFn = std::function<Result<PairStart>(bool fresh)>;
  using JoinFn = std::function<boost::asio::awaitable<Result<std::string>>(std::optional<SocketAddress> host,
                                                                           std::string input)>;

  std::optional<PairingSession> snapshot() const;
  void set(std::optional<PairingSession> session);
  // Waiting, deadline not passed, fewer than five wrong codes.
  bool open() const;
  // {open, state, expires_secs, name, error, attempts}, or {open:false, state:"none"}.
  json::Value status_value() const;

  // The pairing exchange's entry points; empty until it is plugged in.
  void set_exchange(StartFn start, JoinFn join);
  StartFn starter() const;
  JoinFn joiner() const;

 private:
  mutable std::mutex mu_;
  std::optional<PairingSession> session_;
  StartFn start_;
  JoinFn join_;
};

}  // namespace zu::sync
