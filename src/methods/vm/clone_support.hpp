// What vms-clone builds besides its checks: the disk objects and port inputs taken from the
// source, the storage agent's "vms-create" command for the clone with its pending records, and
// the guard that takes a clone back (its rows and the source's lock) when the command does not
// go out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/network/models.hpp"
#include "db/entities/network/ports.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/creation.hpp"
#include "frame/cleanup.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::frame {
class RouteContext;
}

namespace ndd::methods::vm {

// The clone's disk size for the quota: the summed volsize of the source's disks (0 for a disk
// without one) in whole GiB, the remainder of the sum dropped.
std::int64_t clone_disk_gib(const std::vector<db::entities::vm::VmV4DiskRow>& disks);

// One source disk as the clone's disk object: slot as the client numbers it (stored slot - 9),
// size, sequence, the limits the source has, sector sizes (512 / 4096 by default), the volume to
// clone from and the request's incarnation.
nlohmann::json clone_disk_object(const db::entities::vm::VmV4DiskRow& disk, const std::string& origin_zvol,
                                 std::int32_t sequence, std::int64_t incarnation);

// The clone's port inputs, one per source port in the source's order: same network, rate limit
// and IP guard (on when unset), a new MAC and new addresses of the families the source port has.
// The slot is the source's (stored slot - 4); a source port whose stored slot is not one of a
// client's five (5..9, or none) takes the lowest client slot that no other port of the clone
// holds, so that no port is written at slot 0 or below. The text of the refusal when no slot is
// left.
Result<std::vector<db::entities::network::NetworkPortInput>, std::string> clone_port_inputs(
    const std::vector<db::entities::vm::VmV4PortRow>& ports);

// The NIC object of a created port in the command (slot as stored: + 4).
nlohmann::json clone_nic_object(const db::entities::network::CreatedVmPort& port);

// Everything the command for a clone is made of.
struct CloneCreate {
  std::string rpc_id;
  std::string reply_to;  // empty: the request had none
  bool sync = false;
  std::int32_t vm_id = 0;      // the clone
  std::int32_t source_id = 0;  // held locked until the job ends
  std::string name;
  std::optional<std::string> description;
  std::int64_t memory = 0;
  std::int32_t cpus = 0;
  std::int32_t vdc = 0;
  std::int32_t os_type = 0;
  core::Uuid os_profile;
  std::int32_t service = 0;
  std::int32_t cpu_priority = 0;
  nlohmann::json guest;
  std::string pool_guid;
  std::string pool_name;
  std::string lif;
  std::int32_t vnc_port = 0;
  std::int32_t text_port = 0;
  db::entities::vm::OsProfileDetailsRow profile;
  std::vector<db::entities::network::CreatedVmPort> ports;
  std::vector<nlohmann::json> disks;  // clone_disk_object, in source order
  std::int64_t incarnation = 0;
};

// The command's params; the disk objects travel with their stored slot (+ 9).
nlohmann::json clone_create_params(const CloneCreate& clone);

// `params` with the password of every guest user replaced by "***": the copy the pending record
// keeps (nothing reads the passwords back from it; the VM's row keeps the guest section).
nlohmann::json with_guest_passwords_masked(nlohmann::json params);

// The pending records of the clone's command, as the storage agent's reply reads them: the VM
// request "vms-create" for the clone (its params, its pool) and the job, which records the lock
// the clone holds on its source (`vm_id` the source, `vm_locked`).
stores::ViRecord clone_vi_record(const CloneCreate& clone, const nlohmann::json& params);
stores::JobRecord clone_job_record(const CloneCreate& clone);

// Records the clone's command and sends it to the storage agent of the node serving the pool,
// the clone's observed status becoming 7 (creating) first. Errors: CloneDbError (pool-to-node
// read), CreatePoolNodeNotFound (the pool has no node), a store's or the publish's own error;
// the frame has removed both records again by then.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_clone_create(frame::RouteContext& ctx,
                                                                                 const CloneCreate& clone);

// The clone's rows and the lock on its source from the commit until the command is out, as an
// undo step of the handler's frame: a failed request deletes the clone (its row, ports, addresses
// and console ports) and unlocks the source, each tried once and a failure logged; a cancelled
// handler leaves that to the service's task group. Once the command is out (the handler
// succeeds) the job holds the lock.
frame::UndoToken roll_back_clone_on_failure(frame::RouteContext& ctx, std::int32_t clone_id, std::int32_t source_id);

}  // namespace ndd::methods::vm
