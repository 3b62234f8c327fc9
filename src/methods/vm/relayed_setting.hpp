// What vms-balloon, vms-cpu-priority and vms-vcpu-class share once their new value is written:
// the VM as its agent sees it, the command carrying it to the node that serves the VM, and the
// pending records whose carrier keeps the previous value for the reply area. Every failure has the
// frame put the previous value back (and release the VM lock the request took), the undo steps
// the method registered once it wrote; a cancelled handler leaves both to the service's task group.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores::contexts {
struct PrevVmSetting;
}

namespace ndd::methods::vm {

// The frame's method (its wire name) and log target are the request's.
struct SettingCommand {
  std::int32_t vm_id = 0;
  // The method's own error for a view that cannot be read ("Failed to retreive v4 vm item: {}").
  error::DispatcherError (*item_error)(std::string text) = nullptr;
  // The node the VM is bound to; none: the node serving its pool.
  std::optional<std::int32_t> rhost;
  // With rhost set: the item carries no `pool` and `pool_name` / the params carry "node_id".
  bool unpooled_item_when_bound = false;
  bool node_id_when_bound = false;
  // The params besides "item" (and "node_id").
  nlohmann::json params = nlohmann::json::object();
  // The request's stored params, to which "prev_setting" is added; none: {"vm_id": vm_id}.
  std::optional<nlohmann::json> carrier;
  // When set and the VM is observed offline (1): no command, {"message": this} is the result at
  // once; the value written stays.
  std::optional<std::string> offline_message;
};

// The node the command went to, or the result answered at once (offline).
struct SettingSent {
  std::optional<std::int32_t> node;
  nlohmann::json offline_result;
};

// `previous` is the value the method wrote over, its revert registered with the frame
// (revert_setting_on_failure), and travels to the reply area in the carrier. `locked`: the request
// holds the VM lock for the command (its release registered with the frame); the job records it
// (vm_locked) so that the reply area or the time-out releases it. A method answered offline takes
// no lock.
boost::asio::awaitable<Result<SettingSent, error::DispatcherError>> relay_setting(
    frame::RouteContext& ctx, SettingCommand command, const stores::contexts::PrevVmSetting& previous, bool locked);

// The validator's text of a failed range rule with both bounds:
// "<field>: Validation error: range [{\"max\": Number(20.0), \"min\": Number(1.0), \"value\": Number(21)}]".
std::string range_failure(std::string_view field, std::int64_t min, std::int64_t max, std::int64_t value);

// The failures of a record's fields, one line each; none when every field passed.
std::optional<std::string> joined_failures(std::initializer_list<std::optional<std::string>> failures);

}  // namespace ndd::methods::vm
