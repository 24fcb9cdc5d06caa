// The node's pairing session (none, or one that is waiting for a joiner, has
// paired or has failed) with its code, link token, deadline and counted
// attempts, and the slot that holds it. The slot also keeps the rule that only
// one pairing exchange runs at a time, and wakes waiters when the session
// changes. Every member of PairingSlot is safe from any thread; its lock is
// held only to copy or change the session, never across a wait.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zu::net {
class MdnsAdvertiser;
}

namespace zu::sync {

inline constexpr std::uint32_t kPairMaxAttempts = 5;
inline constexpr std::chrono::seconds kPairSessionLife{600};

struct PairingSession {
  enum class State { Waiting, Paired, Failed };
  State state = State::Waiting;
  std::string code;  // 8 digits
  std::chrono::steady_clock::time_point deadline;
  // Exchanges counted against the session: each is counted before its key
  // exchange, and given back when its code proves right.
  std::uint32_t attempts = 0;
  std::string name;   // Paired: the joiner's name
  std::string error;  // Failed: why
  std::array<std::uint8_t, 16> token{};
  std::uint64_t serial = 0;  // set by the slot: tells a replaced session apart
  // The last counted exchange is still running, so its attempt is not yet
  // used up: a right code may still give it back. (Last, so that sessions
  // written member by member keep their order.)
  bool exchanging = false;
};

// The attempts used up: those counted, less the one whose exchange still runs.
std::uint32_t pairing_attempts_used(const PairingSession& s);

// Waiting, before the deadline, fewer than five attempts used.
bool pairing_session_open(const PairingSession& s, std::chrono::steady_clock::time_point now);

class PairingSlot {
 public:
  std::optional<PairingSession> snapshot() const;
  // Stores the session (a new serial, no exchange of its own yet) or removes
  // it, and wakes the waiters.
  void set(std::optional<PairingSession> session);

  // Reserves the open session for one exchange: counts an attempt and marks
  // the slot busy. None when there is no open session or an exchange runs.
  std::optional<PairingSession> begin_exchange(std::chrono::steady_clock::time_point now);
  // Ends the reserved exchange of the session with this serial. `paired`
  // gives its attempt back and marks it paired, but only while it is still
  // the same waiting session before its deadline (else false).
  bool finish_paired(std::uint64_t serial, const std::string& name, std::chrono::steady_clock::time_point now);
  void finish_failed(std::uint64_t serial, const std::string& error);
  // The attempts left to the session with this serial (0 when it is gone).
  std::uint32_t attempts_left(std::uint64_t serial) const;
  // Lets the next exchange begin.
  void end_exchange();

  // Waits at most `limit` for a change after the one numbered `seen`; the
  // current change number.
  std::uint64_t wait_changed(std::uint64_t seen, std::chrono::milliseconds limit) const;
  std::uint64_t changes() const;
  void notify_changed();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<PairingSession> session_;
  std::uint64_t next_serial_ = 1;
  std::uint64_t changes_ = 0;
  bool busy_ = false;
};

// This device's LAN announcement, once one was started.
struct LanAnnouncement {
  std::mutex mu;
  std::shared_ptr<net::MdnsAdvertiser> advertiser;
};

}  // namespace zu::sync
