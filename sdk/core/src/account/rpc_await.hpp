#pragma once

// Lets an operation's task wait for one call of the rpc client. The client answers on a
// thread of its own; the task resumes on its own executor, never on that thread.

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "error/sdk_error.hpp"
#include "transport/rpc/rpc.hpp"

namespace vumo::core::account::operation {

// `start(done)` makes the call and hands `done` to the client, which calls it exactly once.
// The runtime is kept busy until the answer is back, so a join cannot end under a waiting task.
template <class T, class Start>
boost::asio::awaitable<Result<T>> await_rpc(Start start) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<T>)>(
      [&executor, &start](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<boost::asio::executor_work_guard<decltype(executor)>>(executor);
        start(transport::rpc::Completion<T>([waiting, work](Result<T> result) {
          boost::asio::post(work->get_executor(), [waiting, work, result = std::move(result)]() mutable {
            (*waiting)(std::move(result));
          });
        }));
      },
      boost::asio::use_awaitable);
}

}  // namespace vumo::core::account::operation
