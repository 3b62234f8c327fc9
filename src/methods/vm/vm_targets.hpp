// Where a VM method's command goes, as a port of the vm area (frame/port_source.hpp): the VM's
// command target and the node serving a pool, both chosen afresh for every command
// (publish/vm_target.hpp). `ctx.port<VmTargets>().pool_node(rhost, pool)`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/port_source.hpp"

namespace ndd::publish {
struct VmCommandTarget;
}

namespace ndd::methods::vm {

class VmTargets {
 public:
  static VmTargets from(const frame::PortSource& source) { return VmTargets(source.services()); }

  // Where a VM's stop, restart or suspend goes (resolve_vm_command_target).
  boost::asio::awaitable<Result<publish::VmCommandTarget, error::DispatcherError>> command_target(
      std::int32_t vm_id) const;
  // `rhost` when given, else the node serving the pool (resolve_vm_target_node).
  boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> pool_node(std::optional<std::int32_t> rhost,
                                                                                 std::string pool) const;

 private:
  explicit VmTargets(const services::Services& services) : services_(&services) {}
  const services::Services* services_;
};

}  // namespace ndd::methods::vm
