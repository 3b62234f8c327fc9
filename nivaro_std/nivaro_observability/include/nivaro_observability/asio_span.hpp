// Spans for coroutines. A coroutine resumes on whichever thread of the pool runs its next handler,
// so a span entered with a guard on one thread would not follow it. An executor wrapped with
// with_span runs every function it is given (each step of a coroutine spawned on it, the
// completions of timers and sockets started from it, the children spawned on its executor)
// under the span, and leaves the thread's spans as it found them afterwards:
//
//   co_spawn(with_span(ex, Span::root("request", {{"method", method}})), handle(req), on_done);
//
// A field known only later (the caller, once authenticated) is recorded on that same span, and
// every step after it logs it, whichever thread it runs on; the executor stays as it is:
//
//   Span::current().record("uid", std::int64_t{uid});  // in a step, outside a guard of its own
//
// A coroutine spawned on a plain executor from inside a spanned one runs its first step, up to
// its first suspension, inline in the spawner's step and so under the spawner's span; spawn it on
// with_span(ex, Span()) to keep it apart.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "nivaro_observability/span.hpp"

namespace nivaro_observability {

template <class Inner>
class SpanExecutor {
 public:
  using inner_executor_type = Inner;

  SpanExecutor(Inner inner, Span span) noexcept : inner_(std::move(inner)), span_(std::move(span)) {}

  const Inner& get_inner_executor() const noexcept { return inner_; }
  const Span& span() const noexcept { return span_; }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute(Step<std::decay_t<Function>>{span_, std::forward<Function>(f)});
  }

  // Properties are the inner executor's; a changed executor keeps the span.
  template <class Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
    requires boost::asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const
      noexcept(boost::asio::is_nothrow_require<const Inner&, Property>::value) {
    using Required = std::decay_t<typename boost::asio::require_result<const Inner&, Property>::type>;
    return SpanExecutor<Required>(boost::asio::require(inner_, p), span_);
  }

  template <class Property>
    requires boost::asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& p) const
      noexcept(boost::asio::is_nothrow_prefer<const Inner&, Property>::value) {
    using Preferred = std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>;
    return SpanExecutor<Preferred>(boost::asio::prefer(inner_, p), span_);
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  // One step run under the span; what the step leaves open (a guard held across a suspension
  // point) is dropped when it returns.
  template <class Function>
  struct Step {
    Span span;
    Function f;

    void operator()() {
      SpanTaskScope scope(span);
      if constexpr (std::is_invocable_v<Function&&>) std::move(f)();
      else f();
    }
  };

  Inner inner_;
  Span span_;
};

// `executor` running everything under `span` (no span: outside any span). Wrapping a span executor
// again replaces its span.
template <class Executor>
  requires boost::asio::execution::is_executor<Executor>::value
SpanExecutor<Executor> with_span(Executor executor, Span span) {
  return SpanExecutor<Executor>(std::move(executor), std::move(span));
}

template <class Inner>
SpanExecutor<Inner> with_span(const SpanExecutor<Inner>& executor, Span span) {
  return SpanExecutor<Inner>(executor.get_inner_executor(), std::move(span));
}

}  // namespace nivaro_observability
