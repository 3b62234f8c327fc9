// vm-backup-send: the storage agent of the node serving a VM's pool sends the VM's root dataset
// to a backup receiver, optionally relative to a parent snapshot. The VM is locked until the
// agent's reply, whose reply area unlocks it, records the outcome, answers a waiting client a
// second time (after the relay marker) and has the parent snapshot removed after a success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmBackupSendParams {
  std::int32_t vm_id = 0;                  // at least 1
  std::string target_ip;                   // at least one character: an address, or a node's host name
  std::uint16_t target_port = 0;           // a port of the send-receive range
  std::optional<std::string> parent_snap;  // the agent's `parent`
  static constexpr auto kFields =
      params::record<VmBackupSendParams>("Params", params::field("vm_id", &VmBackupSendParams::vm_id),
                                         params::field("target_ip", &VmBackupSendParams::target_ip),
                                         params::field("target_port", &VmBackupSendParams::target_port),
                                         params::field("parent_snap", &VmBackupSendParams::parent_snap))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vm_backup_send(frame::RouteContext& ctx, VmBackupSendParams params);

// Its route row, "vm-backup-send".
extern const frame::RouteRow kVmBackupSendRoute;

}  // namespace ndd::methods::vm
