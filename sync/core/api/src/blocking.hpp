// Awaiting work on the blocking pool from a coroutine of the Asio context:
// the job runs on a pool thread and the coroutine resumes on its own
// executor. A job the pool drops unrun (the service is stopping) fails with
// "job cancelled". Safe from any coroutine.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu/blocking_pool.hpp"
#include "zu/error.hpp"

namespace zu::sync::detail {

template <class T, class Fn>
boost::asio::awaitable<Result<T>> run_blocking(BlockingPool& pool, Fn fn) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto init = [&pool, executor](auto handler, Fn job) {
    using Handler = decltype(handler);
    struct Shared {
      std::optional<Handler> handler;
      std::optional<Result<T>> result;
    };
    auto shared = std::make_shared<Shared>();
    shared->handler.emplace(std::move(handler));
    auto finish = [shared, executor] {
      auto ex = asio::get_associated_executor(*shared->handler, executor);
      asio::post(ex, [shared] {
        auto h = std::move(*shared->handler);
        shared->handler.reset();
        std::move(h)(std::move(*shared->result));
      });
    };
    pool.post(task_or_else(
        [shared, finish, job = std::move(job)]() mutable -> Status {
          try {
            shared->result.emplace(job());
          } catch (const std::exception& e) {
            shared->result.emplace(std::unexpected(Error(std::string("job failed: ") + e.what())));
          }
          finish();
          return {};
        },
        [shared, finish] {
          shared->result.emplace(std::unexpected(Error("job cancelled")));
          finish();
        }));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      std::move(init), asio::use_awaitable, std::move(fn));
}

}  // namespace zu::sync::detail
