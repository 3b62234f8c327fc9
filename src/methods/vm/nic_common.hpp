// What vms-add-nic and vm-remove-nic share once their checks passed: the VM lock taken for the
// storage agent's reply, the VM as the storage agent is told about it, the node serving the VM's
// pool, and the command with its pending records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::vm::nic {

// Sets the VM's lock whatever its state (a VM locked by another operation is processed all the
// same); true when this request took it, false when it was held already (or the VM is gone). Only
// a lock the request took is released when the request fails (an undo step of the frame) or by
// the request's time-out; `db_error` is the method's error for a failed statement.
boost::asio::awaitable<Result<bool, error::DispatcherError>> lock_vm_for_reply(
    frame::RouteContext& ctx, std::int32_t vm_id, error::DispatcherError (*db_error)(std::string text));

// The VM as the storage agent gets it: the caller's v4 view of the VM (its row, its ports but
// `without_port`, its disks) with "net_link_pattern" and "zero_based_link" of its OS profile's
// naming rule ("eth" and true when it has none, or the rule cannot be read). Every failure to read
// the view is `item_error`.
boost::asio::awaitable<Result<nlohmann::json, error::DispatcherError>> storage_vm_item(
    frame::RouteContext& ctx, std::int32_t vm_id, std::optional<std::int32_t> without_port,
    const error::DispatcherError& item_error);

// The node currently serving each pool, by the pool's guid as text.
using PoolNodes = std::map<std::string, std::int32_t>;

// Stores the VM agent record and the job of the request (the job records a lock the request took,
// for the time-out), then sends `command` to the storage agent of `node`; a failed store or send
// removes both again and gives its error.
struct StorageRelay {
  std::int32_t node = 0;
  std::int32_t vm_id = 0;
  bool lock_taken = false;
  nlohmann::json command;     // the body, sent as it stands
  nlohmann::json vi_params;   // what the reply area reads back
  std::string pool_guid;
  std::string pool_name;
};
boost::asio::awaitable<Result<void, error::DispatcherError>> relay_to_storage(frame::RouteContext& ctx,
                                                                            StorageRelay relay);

}  // namespace ndd::methods::vm::nic
