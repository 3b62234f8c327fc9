// vm-remove-nic: removes one network port from a stopped VM. The checks come first (no migration,
// the port the VM's and the VM in the caller's scope, its vDC granted, version 4, stopped, its pool
// and the pool's node); then the VM is locked and the storage agent of the pool's node gets the VM
// without the port. The port and its addresses stay until the agent confirms the removal: its
// reply deletes them (or puts them on hold for a snapshot), answers the client and releases the
// lock. A failure before the command is out releases only a lock the request took, and leaves no
// pending records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmRemoveNicParams {
  std::int32_t vm_id = 0;
  std::int32_t port_id = 0;

  static constexpr auto kFields =
      params::record<VmRemoveNicParams>("Params", params::field("vm_id", &VmRemoveNicParams::vm_id),
                                        params::field("port_id", &VmRemoveNicParams::port_id))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vm_remove_nic(frame::RouteContext& ctx, VmRemoveNicParams params);
// Its route row, "vm-remove-nic".
extern const frame::RouteRow kVmRemoveNicRoute;

}  // namespace ndd::methods::vm
