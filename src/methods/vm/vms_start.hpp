// vms-start: starts a VM on the node serving its pool or, for a VM whose disks other nodes reach
// over NVMe-oF, on a node the caller names or the least-loaded one. Every check comes first;
// then one compare-and-set claims the VM (wanted status 3 and the node binding), and any later
// failure puts the claimed row back. The VM agent's reply (or the request time-out) answers the
// client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "params/record.hpp"

namespace ndd::db::entities::vm {
struct VmPowerSummaryRow;
}

namespace ndd::methods::vm {

struct VmsStartParams {
  std::int32_t id = 0;
  std::optional<std::uint16_t> hard_timeout;
  std::optional<std::uint8_t> noacpi;
  std::optional<std::int32_t> node_id;

  static constexpr auto kFields =
      params::record<VmsStartParams>("Params", params::field("id", &VmsStartParams::id),
                                     params::field("hard_timeout", &VmsStartParams::hard_timeout),
                                     params::field("noacpi", &VmsStartParams::noacpi),
                                     params::field("node_id", &VmsStartParams::node_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_start(frame::RouteContext& ctx, VmsStartParams params);
// Its route row, "vms-start".
extern const frame::RouteRow kVmsStartRoute;

// Where a start runs: on the node serving the VM's pool (`node` that node, none when the pool has
// none), or remotely on `node`.
struct StartTarget {
  enum class Kind : std::uint8_t { Local, Remote };
  Kind kind = Kind::Local;
  std::optional<std::int32_t> node;

  friend bool operator==(const StartTarget&, const StartTarget&) = default;
};

// The choice, nothing written: virtio-blk disks and Windows guests before their first setup run
// on the pool node only; a named node must be 1..99, a row of node.node (else -442) and enabled
// and ONLINE in the cluster manager's list (else -443 with a WARN); no named node: the
// least-loaded node. A candidate that is the pool node makes the start local.
boost::asio::awaitable<Result<StartTarget, error::DispatcherError>> choose_start_target(
    frame::RouteContext& ctx, std::int32_t vm_id, std::optional<std::int32_t> node_id,
    std::optional<std::int32_t> pool_node, const db::entities::vm::VmPowerSummaryRow& summary);

}  // namespace ndd::methods::vm
