// Console ports: two TCP ports on a console interface address (VNC, then the text console) and
// one NVMe-oF console port per VM. Everything runs in the caller's transaction; allocations on
// one address are serialised by a transaction advisory lock on the address, and the NVMe-oF
// console ports, one pool for every address, by a lock of their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// The two lowest free ports of `lif` and one free NVMe-oF console port, recorded for the VM;
// returns the pair (VNC, text console). Custom errors: "Console ports fetch returned {} rows
// instead of 2" with fewer than two free ports, "NVMe-oF console port fetch returned 0 rows
// instead of 1" without a free NVMe-oF console port. The caller rolls back on failure.
Result<std::pair<std::int32_t, std::int32_t>, DbError> allocate_console_port(Tx& tx, const std::string& lif,
                                                                             VmId vm_id);

// Writes vnc_host, vnc_port and txt_console_port into the VM row.
Result<void, DbError> set_vm_console_ports(Tx& tx, VmId vm_id, const std::string& lif, std::int32_t first_port,
                                           std::int32_t second_port);

// Drops every console and NVMe-oF console port the VM holds.
Result<void, DbError> release_vm_console_ports(Tx& tx, VmId vm_id);

}  // namespace ndd::db::entities::vm
