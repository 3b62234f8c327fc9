// What every record a command leaves in the request stores until its reply offers the handler
// frame: it stores itself, and it is removed again by its rpc_id. The frame's relay and call take
// a command's records through this alone (frame/pending.hpp), so a new kind of record needs no
// new relay. Both steps hand back an awaitable that holds what it needs (the store's handle, the
// record): a removal a cancelled handler leaves to the task group runs after the handler is gone.
//
//   struct XRecord {
//     std::string rpc_id;
//     ...
//     static constexpr std::string_view kPendingName = "x record";   // names it in log lines
//     static awaitable<Result<void, DispatcherError>> store(const RequestStores&, XRecord record);
//     static awaitable<Result<void, DispatcherError>> remove(const RequestStores&, std::string rpc_id);
//   };
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

class RequestStores;

using PendingStep = boost::asio::awaitable<Result<void, error::DispatcherError>>;

template <class R>
concept PendingRecord = std::copy_constructible<R> && requires(R record, const RequestStores& stores, std::string id) {
  { R::kPendingName } -> std::convertible_to<std::string_view>;
  { record.rpc_id } -> std::convertible_to<const std::string&>;
  { R::store(stores, std::move(record)) } -> std::same_as<PendingStep>;
  { R::remove(stores, std::move(id)) } -> std::same_as<PendingStep>;
};

}  // namespace ndd::stores
