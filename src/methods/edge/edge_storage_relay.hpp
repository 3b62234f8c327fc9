// The command an edge router's interface method sends to the storage agent of the node serving its
// service VM's pool, under a relay rpc id of its own: the VM's lock taken for the agent's reply,
// the VM as the storage agent is told about it, and the parent job, the relay job and the VM
// agent record stored with the command. Nothing of the three stays when it cannot go out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::edge {

// Sets the VM's lock; true when this request took it (it was free). Only a lock the request took
// is released when the request fails (an undo step logging WARN "<method>: compensating unlock_vm
// failed vm_id={}: {}"), by the agent's reply or by the request's time-out. `db_error` is the
// method's error for a failed statement.
boost::asio::awaitable<Result<bool, error::DispatcherError>> lock_edge_vm(
    frame::RouteContext& ctx, std::string_view log_target, std::int32_t vm_id,
    error::DispatcherError (*db_error)(std::string text));

struct EdgeStorageCommand {
  std::string edge_id;
  std::int32_t vm_id = 0;
  std::int32_t node = 0;  // the node serving the VM's pool
  std::string command;    // "vms-add-nic", "vm-remove-nic"
  bool lock_taken = false;
  nlohmann::json vi_params;  // what the reply area reads back
  // The body from the relay rpc id and the VM's description (with its NIC naming rule).
  std::function<nlohmann::json(const std::string& relay_rpc_id, nlohmann::json item)> body;
};

struct EdgeStorageErrors {
  error::DispatcherError (*db)(std::string text);
  error::DispatcherError (*relay)(std::string text);
  std::function<error::DispatcherError()> not_found;
};

// Reads the VM as the administrator does (its row, ports and disks, with "net_link_pattern" and
// "zero_based_link" of its OS profile's naming rule: "eth" and true when there is none or it
// cannot be read), then stores the records and publishes. The relay rpc id on success. A store
// failure is returned unchanged; a failed publish is `errors.relay` with its display text.
boost::asio::awaitable<Result<std::string, error::DispatcherError>> relay_to_edge_storage(
    frame::RouteContext& ctx, EdgeStorageCommand c, const EdgeStorageErrors& errors);

}  // namespace ndd::methods::edge
