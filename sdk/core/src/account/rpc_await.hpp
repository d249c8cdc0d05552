#pragma once

// Lets an operation's task wait for one rpc call. The rpc client completes on a gRPC thread;
// its answer is only handed over there, and read (status mapped, failure warned about, call
// forgotten, content decoded) on the task's runtime, where the task resumes and the
// operation's completion runs too. Every rpc answer reaches the runtime through here: the
// runtime cannot finish (and an account cannot be freed) while an answer is still to be
// handed over.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "error/sdk_error.hpp"
#include "transport/rpc/rpc.hpp"

namespace vumo::core::account::operation {

// `start` is called with the completion to hand to one rpc method, which calls it exactly
// once; the awaited value is that call's result, read on the runtime. Pass `start` as a named
// local: g++ 12 destroys a capturing temporary twice when it stands inside a co_await
// expression.
template <class T, class Start>
boost::asio::awaitable<Result<T>> await_rpc(Start start) {
  auto initiate = [start = std::move(start)](auto handler) mutable {
    using Handler = decltype(handler);
    struct Pending {
      // Keeps the runtime from finishing while the answer is still to come.
      boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
      Handler handler;
    };
    auto work = boost::asio::make_work_guard(handler);
    auto pending = std::make_shared<Pending>(Pending{std::move(work), std::move(handler)});
    start(transport::rpc::Completion<T>([pending](transport::rpc::Answer<T> answer) {
      // Let go on this thread, once the post is done with the executor: the runtime may end
      // as soon as the answer has run, and this thread must not touch it then.
      auto work = std::move(pending->work);
      boost::asio::post(work.get_executor(), [pending, answer = std::move(answer)]() mutable {
        pending->handler(std::move(answer).read());
      });
    }));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<T>)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace vumo::core::account::operation
