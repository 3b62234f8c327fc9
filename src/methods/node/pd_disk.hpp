// What the physical disk methods share: the shapes of a disk's names, the reading of their
// parameter records, the guard of the disks and pools an operation works on, and the node-side
// disk command (both request records stored, the command published, the reply area answers).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/storage/physical_disk.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "params/record.hpp"

namespace ndd::stores {
class PdGuard;
class RequestStores;
struct CallbackOutcome;
}

namespace ndd::methods::node {

// A disk's device node on its host: /dev/da3, /dev/nda0, /dev/da12.nop.
inline constexpr std::string_view kDiskPathPattern = R"(^/dev/n?da\d+(\.nop)?$)";
// The serial under which a disk is online in the cluster.
inline constexpr std::string_view kCtlSerialPattern = R"(^[A-Za-z0-9_.\-]{1,128}$)";
// A pool member as the pool names it: a device path or name (da3, /dev/da3, diskid/DISK-X1,
// gpt/label) or a vdev guid, in segments that begin with a letter or digit; never an option
// word, a "." or ".." segment, a blank or a control character.
inline constexpr std::string_view kPoolMemberPattern =
    R"(^/?[A-Za-z0-9][A-Za-z0-9_.:\-]*(/[A-Za-z0-9][A-Za-z0-9_.:\-]*)*$)";
inline constexpr std::size_t kPoolMemberMaxLength = 255;

bool is_disk_path(std::string_view text);
bool is_ctl_serial(std::string_view text);
bool is_pool_member(std::string_view text);

// The disk a pool member name or device path stands for, for comparing two names: without
// "/dev/" in front and without a ".nop" suffix (the pass-through provider over the same disk).
std::string_view disk_base_name(std::string_view name);

// The validator's text of a node_id below 1; none when it passes.
std::optional<std::string> node_id_failure(std::int32_t node_id);
std::optional<std::string> node_id_failure(std::optional<std::int32_t> node_id);

// A disk method's record R from the request: params given as null are refused ("invalid type:
// null, expected struct Params"); absent params read as an empty object (a record without
// fields takes them, any other names its first missing field); anything else is read by R's
// fields and checked by R::validate().
template <class R>
Result<R, error::DispatcherError> parse_pd_params(const jsonrpc::JsonRpcRequest& request) {
  if (request.params_null || (request.params && request.params->is_null()))
    return unexpected(error::DispatcherError::JsonRpcValidationError(
        params::invalid_type(nlohmann::json(nullptr), "struct Params")));
  return params::parse_params<R>(request);
}

// The disk at `path` on the node (none when not inventoried) and the id of the spare role (none
// when the dictionary has no "SPARE"): what pd-spare and pd-unspare check the disk's role against.
struct DiskAndSpareRole {
  std::optional<db::entities::storage::StoragePhysicalDiskRow> disk;
  std::optional<std::int32_t> spare_id;
};
Result<DiskAndSpareRole, db::DbError> disk_and_spare_role(db::Tx& tx, std::int32_t node_id, std::string_view path);

// The guard key of a disk, whatever the method that names it: its device path on the node (the
// inventory's when the disk is known, else the one given) without a ".nop" suffix. A disk known
// only by the serial it is online under keys on that serial, written so that it can never equal
// a path or a pool name.
std::string disk_guard_resource(std::string_view device_path);
std::string ctl_serial_guard_resource(std::string_view ctl_serial);
// The guard resource of a pool member that a replacement takes out: the disk's path when the
// member names a disk (da1, /dev/da1, da1.nop), so that a pd-spare or pd-unuse of that path waits;
// a label or a vdev guid keys on itself, in a form no path, pool name or serial can take.
std::string replaced_guard_resource(std::string_view pool_member);

// The table of disk operations in progress (the request stores' table, one for the process), as a
// port of the node area: `ctx.port<PdGuards>().table()`.
class PdGuards {
 public:
  static PdGuards from(const frame::PortSource& source) { return PdGuards(source.request_stores()); }
  // The table, or InternalError "request stores not initialized" without stores.
  Result<stores::PdGuard*, error::DispatcherError> table() const;

 private:
  explicit PdGuards(Result<const stores::RequestStores*, error::DispatcherError> stores) : stores_(std::move(stores)) {}
  Result<const stores::RequestStores*, error::DispatcherError> stores_;
};

// The guard entries one request holds on one node. Each taken entry is released when the hold
// ends, on every failure path and on a cancellation, unless the request handed them to its
// reply (keep()).
class PdGuardHold {
 public:
  PdGuardHold(stores::PdGuard& guard, std::int32_t node_id, std::string owner)
      : guard_(&guard), node_id_(node_id), owner_(std::move(owner)) {}
  PdGuardHold(const PdGuardHold&) = delete;
  PdGuardHold& operator=(const PdGuardHold&) = delete;
  ~PdGuardHold();

  // Takes (node, resource) for the owner; false, taking nothing, while another live entry holds it.
  bool take(std::string resource);
  // The entries stay after the hold ends: the node's reply (or their time-to-live) releases them.
  void keep() noexcept { kept_ = true; }

 private:
  stores::PdGuard* guard_;
  std::int32_t node_id_;
  std::string owner_;
  std::vector<std::string> taken_;
  bool kept_ = false;
};

// One command to the node-side agent of one node, answered by the node-side reply area. The
// frame's method is the job's and the node-side record's; the relayed line goes to its log target.
struct DiskCommand {
  std::string_view agent_method;
  nlohmann::json command_params = nlohmann::json::object();
  nlohmann::json record_params = nlohmann::json::object();  // what the reply area reads back
  std::int32_t node_id = 0;
  bool record_uid = true;    // the job keeps the caller's user id
  std::string relayed_line;  // logged at INFO once the command is out
};

// Stores the node-side request record and the job under the request's rpc_id, then publishes the
// command: Relayed, and `hold` (when given) is kept for the reply. A failed store or publish, or
// a cancellation, removes both records again and gives the error as it is; `hold` then releases
// its entries when it ends.
boost::asio::awaitable<frame::MethodResult> relay_disk_command(frame::RouteContext& ctx, DiskCommand command,
                                                                    PdGuardHold* hold);

// One question to the node-side agent of `node_id` that the handler waits for itself: a job of
// `job_method` under `key` naming that node (the only one whose answer the reply area takes), the
// command, and the answer awaited up to `timeout`. The job and the waiter are gone once it returns.
boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> ask_node(
    frame::RouteContext& ctx, std::int32_t node_id, const std::string& key, std::string_view job_method,
    std::string_view agent_method, nlohmann::json params, std::chrono::milliseconds timeout);

// The command of a destructive operation on one disk: its guard entry (node, `resource`) taken
// first (PdDiskBusy while another request holds it), then relay_disk_command with it.
boost::asio::awaitable<frame::MethodResult> relay_guarded_disk_command(frame::RouteContext& ctx,
                                                                            std::string resource, DiskCommand command);

}  // namespace ndd::methods::node
