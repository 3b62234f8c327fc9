// A route: one built method's wire name tied to its handler, to the decoder of the record the
// handler takes and to the method's log target. Each method defines its row in its own file, so
// that its decoder is compiled there; each method area lists its rows (methods/<area>/routes.cpp)
// and the router merges the lists into the table it looks names up in. Beside those a row carries
// only the waits for agents its method may spend (no flag, lock or check of its own).
//
//   const frame::RouteRow kUserUnlockRoute = frame::route<&user_unlock>("user-unlock", kLogTarget);
//   route<&vdc_volume_unmap>("vdc-volume-unmap", kLogTarget).waiting_for_agents(2 * std::chrono::seconds(60))
//   route<&user::user_list>("user-list", kLogTarget)   // no record: params::NoParams, decoded and dropped
//   route<&vm::vm_statuses, vm::VmStatusesParams>("vm-statuses", kLogTarget)   // another record to drop
//
// The record's decoder is params::decode: its own static `parse` when it has one, else its fields.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "params/members.hpp"
#include "params/record.hpp"

namespace ndd::frame {

// Decodes the request's params, then runs the handler to its end inside the caller's coroutine.
using RouteRunner = boost::asio::awaitable<MethodResult> (*)(RouteContext&);
// The runner's decoder alone, for the parameter fuzzer and the tests: the decoded record's members
// (params/members.hpp; none for a record read by hand without fields) or the decoder's error.
using RouteDecoder = Result<std::vector<params::MemberView>, error::DispatcherError> (*)(
    const jsonrpc::JsonRpcRequest&);

struct RouteRow {
  std::string_view name;
  RouteRunner run = nullptr;
  RouteDecoder decode = nullptr;
  // The keys of the row's parameter record in field order, as its decoder reads them.
  std::span<const std::string_view> keys;
  // Where the method logs: its handler's frame gives it (RouteContext::log_target).
  std::string_view log_target = {};
  // How long the method may wait for its agents' replies in all, as its commands' own time-outs
  // add up. The request road bounds such a request by REQUEST_DEADLINE_SECS, which is for its own
  // database and broker work, plus these waits; zero for a method that waits for no agent.
  std::chrono::milliseconds agent_waits{0};

  // The row with the waits of its method declared.
  constexpr RouteRow waiting_for_agents(std::chrono::milliseconds waits) const {
    RouteRow row = *this;
    row.agent_waits = waits;
    return row;
  }
};

namespace detail {

// The record a handler takes; void for `handler(RouteContext&)`.
template <class H>
struct HandlerRecord;
template <class Ret>
struct HandlerRecord<Ret (*)(RouteContext&)> {
  using type = void;
};
template <class Ret, class P>
struct HandlerRecord<Ret (*)(RouteContext&, P)> {
  using type = std::remove_cvref_t<P>;
};

template <auto Handler, class Dropped>
using RouteRecord = std::conditional_t<std::is_void_v<typename HandlerRecord<decltype(Handler)>::type>, Dropped,
                                       typename HandlerRecord<decltype(Handler)>::type>;

template <class R>
constexpr auto record_keys() {
  if constexpr (params::DescribedRecord<R>) {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      R::kFields.fields);
  } else {
    return std::array<std::string_view, 0>{};
  }
}
template <class R>
inline constexpr auto kRecordKeys = record_keys<R>();

// The row's step: the decoder exactly once; on success the handler, given the record unless it
// takes none (the record is then decoded and dropped), its outcome settled by its frame (run_settled).
template <auto Handler, class R>
boost::asio::awaitable<MethodResult> run_route(RouteContext& ctx) {
  auto params = params::decode<R>(ctx.request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if constexpr (std::invocable<decltype(Handler), RouteContext&>) {
    co_return co_await run_settled(ctx, Handler(ctx));
  } else {
    co_return co_await run_settled(ctx, Handler(ctx, std::move(*params)));
  }
}

template <class R>
Result<std::vector<params::MemberView>, error::DispatcherError> decode_route(const jsonrpc::JsonRpcRequest& request) {
  auto record = params::decode<R>(request);
  if (!record) return std::unexpected(std::move(record.error()));
  if constexpr (params::DescribedRecord<R>) {
    return params::member_views(*record);
  } else {
    return std::vector<params::MemberView>{};
  }
}

}  // namespace detail

// One row. The record is the handler's second parameter; a handler without one has its params
// decoded as `Dropped` (a record without fields named "Params" unless another is given).
template <auto Handler, class Dropped = params::NoParams>
constexpr RouteRow route(std::string_view name, std::string_view log_target = {}) {
  using R = detail::RouteRecord<Handler, Dropped>;
  static_assert(std::is_same_v<Dropped, params::NoParams> || std::is_same_v<R, Dropped>,
                "a record to drop is named only for a handler that takes none");
  return {name, &detail::run_route<Handler, R>, &detail::decode_route<R>, detail::kRecordKeys<R>, log_target};
}

}  // namespace ndd::frame
