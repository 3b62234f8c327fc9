// vms-clone: a new VM copied from a stopped one (its source): same vDC, pool, OS, memory, vCPUs,
// CPU priority, guest section and golden-image flag, the source's disks cloned by the storage
// agent and new ports on the same networks. Every check comes first; then one transaction locks
// the source and writes the clone's rows; then the storage agent gets "vms-create" for it. The
// source stays locked until the clone's job ends (its completion or its time-out); a command that
// does not go out takes the clone back and unlocks the source. The storage agent's reply and then
// the VM agent's answer the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "params/record.hpp"

namespace ndd::jsonrpc {
struct JsonRpcRequest;
}

namespace ndd::methods::vm {

struct VmsCloneParams {
  std::int32_t vm_id = 0;  // the source
  std::string name;
  std::optional<std::string> description;

  static constexpr auto kFields =
      params::record<VmsCloneParams>("Params", params::field("vm_id", &VmsCloneParams::vm_id),
                                     params::field("name", &VmsCloneParams::name),
                                     params::field("description", &VmsCloneParams::description))
          .positional_at_least(2);
  // Decoding failures and a vm_id below 1 are JsonRpcValidationError; a blank name is
  // CreateBadName (-202), which wins over a bad vm_id.
  static Result<VmsCloneParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {"message": "relayed", "vm_id": <the clone's id>} once the command is out.
boost::asio::awaitable<frame::MethodResult> vms_clone(frame::RouteContext& ctx, VmsCloneParams params);
// Its route row, "vms-clone".
extern const frame::RouteRow kVmsCloneRoute;

}  // namespace ndd::methods::vm
