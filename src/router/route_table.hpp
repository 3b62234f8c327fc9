// The routes: one row per method whose handler is built, tying its wire name to its decoder and
// handler. A row carries nothing else (no flag, lock or check of its own).
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "dispatcher/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::router {

using dispatcher::MethodResult;
using dispatcher::RouteContext;

// Decodes the request's params, then runs the handler to its end inside the caller's coroutine.
using RouteRunner = boost::asio::awaitable<MethodResult> (*)(RouteContext&);

struct RouteRow {
  std::string_view name;
  RouteRunner run = nullptr;
  // The keys of the row's parameter record in field order, as its decoder reads them.
  std::span<const std::string_view> keys;
};

namespace detail {

template <class R>
constexpr auto record_keys() {
  if constexpr (requires { R::kFields; }) {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      R::kFields.fields);
  } else {
    return std::array<std::string_view, 0>{};
  }
}
template <class R>
inline constexpr auto kRecordKeys = record_keys<R>();

template <auto Parse>
using RecordOf = typename std::invoke_result_t<decltype(Parse), const jsonrpc::JsonRpcRequest&>::value_type;

// The row's step: the decoder exactly once; on success the handler, given the record unless
// the record has no fields (it is decoded and dropped).
template <auto Parse, auto Handler>
boost::asio::awaitable<MethodResult> run_route(RouteContext& ctx) {
  auto params = Parse(ctx.request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if constexpr (std::invocable<decltype(Handler), RouteContext&>) {
    co_return co_await Handler(ctx);
  } else {
    co_return co_await Handler(ctx, std::move(*params));
  }
}

}  // namespace detail

// One row: route<&parse_vm_list_params, &vm_list>("vm-list").
template <auto Parse, auto Handler>
constexpr RouteRow route(std::string_view name) {
  return {name, &detail::run_route<Parse, Handler>, detail::kRecordKeys<detail::RecordOf<Parse>>};
}

// Orders rows by name length, then by content, for the lookup.
constexpr bool route_before(const RouteRow& a, const RouteRow& b) {
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

template <std::size_t N>
constexpr std::array<RouteRow, N> sorted_routes(std::array<RouteRow, N> rows) {
  std::ranges::sort(rows, route_before);
  return rows;
}

// The row of `table` whose wire name equals `name` byte for byte, or nullptr. Compares content
// only with names of the same length; allocates nothing.
const RouteRow* find_route(std::span<const RouteRow> table, std::string_view name) noexcept;
// The same in the built route table.
const RouteRow* find_route(std::string_view name) noexcept;

// Every row, ordered as the lookup searches them.
std::span<const RouteRow> route_rows() noexcept;

}  // namespace ndd::router
