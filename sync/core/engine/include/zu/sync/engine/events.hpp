// The engine's change broadcast: every receiver sees every Event sent after it
// subscribed, in order. The buffer keeps the newest `capacity` events; a
// receiver that falls further behind is told how many it lost and carries on
// from the oldest kept one, which its owner treats as a wake-up. Sending never
// blocks and fails while nobody has subscribed. Safe from any thread; one
// Receiver belongs to one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "zu/sync/api_records.hpp"

namespace zu::sync {

class EventBroadcast {
  struct State;

 public:
  struct Received {
    enum class Kind { Event, Lagged, Closed, Timeout };
    Kind kind = Kind::Timeout;
    Event event;              // Kind::Event
    std::uint64_t missed = 0;  // Kind::Lagged
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();
    // Waits at most timeout (forever when none) for the next event.
    Received recv(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Waits for the next event with no time limit, or until `stop` is set
    // and notify_waiters() called (then Timeout): for a waiter that sleeps
    // between events instead of polling.
    Received recv_unless(const std::atomic<bool>& stop);
    Received try_recv() { return recv(std::chrono::milliseconds(0)); }

   private:
    friend class EventBroadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next);
    Received take_locked();  // the next entry once one is ready, under the state's lock
    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
  };

  explicit EventBroadcast(std::size_t capacity);
  ~EventBroadcast();  // receivers then see Closed once drained
  EventBroadcast(const EventBroadcast&) = delete;
  EventBroadcast& operator=(const EventBroadcast&) = delete;

  // False, dropping the event, when no receiver exists.
  bool send(Event event);
  Receiver subscribe();
  std::size_t receiver_count() const;
  // Wakes every waiting recv_unless, so that it sees its stop flag.
  void notify_waiters();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zu::sync
