#include "core/runtime/run_blocking.hpp"

#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nivaro_observability/span.hpp"

namespace ndd::core::runtime::detail {

namespace asio = boost::asio;

namespace {

struct Initiation {
  template <class Handler>
  void operator()(Handler handler, BlockingPool* pool,
                  std::function<void(std::stop_token)> job) const {
    // Outstanding work keeps the caller's event loop running while the job is away.
    auto resume_on = asio::prefer(asio::get_associated_executor(handler),
                                  asio::execution::outstanding_work.tracked);
    auto stop = std::make_shared<std::stop_source>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
    }
    // The job logs under the caller's span, as if it ran in the calling coroutine.
    pool->post([job = std::move(job), handler = std::move(handler), resume_on, stop,
                span = nivaro_observability::Span::current()]() mutable {
      {
        nivaro_observability::SpanTaskScope scope(span);
        job(stop->get_token());
      }
      // Back on the caller's executor: the slot is only touched there, then the caller resumes.
      asio::post(resume_on, [handler = std::move(handler)]() mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)();
      });
    });
  }
};

}  // namespace

asio::awaitable<void> run_on_pool(BlockingPool& pool, std::function<void(std::stop_token)> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      Initiation{}, asio::use_awaitable, &pool, std::move(job));
}

}  // namespace ndd::core::runtime::detail
