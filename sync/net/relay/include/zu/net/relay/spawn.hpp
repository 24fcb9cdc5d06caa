// Tasks that their owner stops: each runs on a strand of its own, and the
// function returned cancels it there (safe from any thread, more than once).
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <memory>

#include "zu/async.hpp"

namespace zu::net {

inline std::function<void()> spawn_cancellable(boost::asio::any_io_executor ex, Awaitable<void> task) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The signal lives as long as the task does: its slot is the task's.
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  return [strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
  };
}

// Whether the running task was asked to stop.
inline Awaitable<bool> cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace zu::net
