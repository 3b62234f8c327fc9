// vm-backup-restore: the least-loaded node listens, on a send-receive port reserved for the
// request, for a VM backup stream into a fresh dataset of its consuming pool's restore area, and
// the method answers at once where to send it (the node, the port, the dataset). The storage reply
// area frees the port when the agent reports the end of the transfer and records the received
// dataset in the import area.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmBackupRestoreParams {
  std::optional<std::uint16_t> timeout;  // the agent's, passed on; 300 when absent
  static constexpr auto kFields =
      params::record<VmBackupRestoreParams>("Params", params::field("timeout", &VmBackupRestoreParams::timeout));
};

boost::asio::awaitable<frame::MethodResult> vm_backup_restore(frame::RouteContext& ctx, VmBackupRestoreParams params);

// Its route row, "vm-backup-restore".
extern const frame::RouteRow kVmBackupRestoreRoute;

}  // namespace ndd::methods::vm
