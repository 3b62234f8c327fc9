// What the disk methods (vm-disk-set-label, vm-remove-disk, vms-disk-resize, vms-add-disk,
// vm-ratelimit-disk) share: the disk guid read as a decimal number, the VM lock taken for the
// request with its release on every failure, and the hand-over of a command with its pending
// records to the storage agent of a node. The records go again on every failure (the frame's
// relay); a lock found held is never released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/route_context.hpp"

namespace ndd::stores {
struct JobRecord;
struct ViRecord;
}  // namespace ndd::stores

namespace ndd::methods::vm {

// The text as the numeric value the statements bind: digits with an optional sign, fraction and
// exponent ("1e3" is 1000); none for anything else.
std::optional<std::string> disk_guid_decimal(std::string_view text);

// The validator's text of an empty required string: "<field>: Validation error: length
// [{\"min\": Number(1), \"value\": String(\"\")}]".
std::string empty_text_failure(std::string_view field);

// fetch_vm_locked, then try_lock_vm, each its own statement: a VM found locked, or taken by
// another request in between, is `locked`; a failed statement is db_error(text). Once the lock is
// this request's, its release is an undo step of the frame, a failed unlock logged at ERROR as
// "<method>: unlock_vm failed on error path vm_id=<id>: <text>".
boost::asio::awaitable<Result<void, error::DispatcherError>> lock_vm_for_request(
    frame::RouteContext& ctx, std::int32_t vm_id, error::DispatcherError (*db_error)(std::string),
    error::DispatcherError locked);

// The records and a JSON-RPC body for the storage agent of `node`: stored, then published
// ("Failed to publish to storage queue ..." when it cannot go out); every record goes again on a
// failure.
boost::asio::awaitable<Result<void, error::DispatcherError>> relay_to_storage(frame::RouteContext& ctx,
                                                                             std::int32_t node,
                                                                             const nlohmann::json& body,
                                                                             stores::JobRecord job,
                                                                             stores::ViRecord vi);

// The job and VM agent record of a disk command: one reply expected, the method's wire name, the
// client's reply target and sync flag. `locked`: the request holds the VM's lock, which the reply
// area or the time-out releases.
stores::JobRecord disk_job(const frame::RouteContext& ctx, std::int32_t vm_id, bool locked);
stores::ViRecord disk_vi(const frame::RouteContext& ctx, std::int32_t vm_id, nlohmann::json params,
                         std::optional<std::string> pool_guid, std::optional<std::string> pool_name);

}  // namespace ndd::methods::vm
