// What the three snapshot methods (vms-snapshot, vms-rollback, vms-snapshot-remove) share: the
// name rule of their parameters, the lock they take and its release on every failure, the
// snapshot named by its short name, and the command relayed to the storage agent of the node
// serving the VM's pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/vm/views.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::vm::snapshots {

// The validator's report for `vm_id` (at least 1) and `snapshot_name` (at least one character,
// ASCII letters, digits and "_" only, and "." when `dot` allows it): every failed rule, none when
// both pass.
std::optional<std::string> params_failures(std::int32_t vm_id, const std::string& snapshot_name, bool dot);

// The method's own refusals, by step.
struct Errors {
  error::DispatcherError (*db)(std::string text);
  error::DispatcherError (*vm_not_found)(std::int32_t vm_id);
  error::DispatcherError (*not_exists)(std::string name);
  error::DispatcherError (*pool_not_consuming)();
  error::DispatcherError (*vm_item)(std::string text);
  error::DispatcherError (*hw_version_too_low)();
  error::DispatcherError (*vm_locked)();
};

// The VM's v4 view as the methods read it: absent is `vm_item("VM <id> not found")`.
boost::asio::awaitable<Result<db::entities::vm::VmGetV4Row, error::DispatcherError>> fetch_v4_row(
    frame::RouteContext& ctx, std::int32_t vm_id, const Errors& errors);

// A snapshot of the VM named by its short name (the text after the last "@" of its dataset
// name; the latest snapshot wins a name two share), after the checks of rollback and removal in
// their order: visible snapshot rows, the VM's VDC granted, the name known, the pool consuming,
// the v4 view readable, hardware version 4 or more.
struct NamedSnapshot {
  std::string name;  // the dataset's full name
  std::string guid;  // decimal
  std::int64_t crtime = 0;
  std::int32_t current_node = 0;
  db::entities::vm::VmGetV4Row vm;
};
boost::asio::awaitable<Result<NamedSnapshot, error::DispatcherError>> find_named_snapshot(
    frame::RouteContext& ctx, std::int32_t vm_id, const std::string& short_name, const Errors& errors);

// The lock flag read, then the lock taken; from then on every failure of the handler releases
// it (ERROR "<method>: unlock_vm failed on error path vm_id=<id>: <text>" when it cannot).
boost::asio::awaitable<Result<void, error::DispatcherError>> lock_vm(frame::RouteContext& ctx, std::int32_t vm_id,
                                                                     const Errors& errors);

// The records of the request (its VM agent record with `vi_params`, and its job, which names the
// node and the lock it holds) and the command `method` with `agent_params` to the storage agent
// of `node`. A failure has removed both records again.
struct Command {
  std::int32_t vm_id = 0;
  std::int32_t node = 0;
  nlohmann::json vi_params;
  nlohmann::json agent_params;
  std::string pool_guid;
  std::string pool_name;
};
boost::asio::awaitable<Result<void, error::DispatcherError>> relay(frame::RouteContext& ctx, Command command);

}  // namespace ndd::methods::vm::snapshots
