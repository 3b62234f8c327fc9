// The wake-up of wanted VMs after an inventory round: every user VM wanted running but observed
// stopped on a consuming pool, that has no start in flight and that the round did not see
// running, is started on a node that passes the RAM gate. The node is chosen before anything is
// written; the binding is then claimed by compare-and-set, and put back when the command cannot
// be stored or sent. A VM without a node that passes the gate stays wanted for the next round.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "core/result.hpp"
#include "db/entities/node/accounting.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::callbacks::vm {

// Node id -> (vCPUs, RAM bytes) given to VMs started earlier in the same pass, which the node
// loads do not show yet. One per pass; it only grows.
using PlacementReservations = std::unordered_map<std::int32_t, std::pair<std::int64_t, std::int64_t>>;

void add_reservation(PlacementReservations& reservations, std::int32_t node, std::int32_t cpu_count,
                     std::int64_t memory_count);

// What the node choice knows of one VM.
struct WakeupVm {
  std::int32_t vm_id = 0;
  std::string rpc_id;  // of its start command; the ranking's tag
  bool nvme = false;
  std::int32_t cpu_count = 0;
  std::int64_t memory_count = 0;
  std::optional<std::int32_t> pool_node;
  db::entities::node::VmAccountingState accounting;
};

// Where a VM starts: no rhost for its pool's node (last_node_record names it), else the node.
struct WakeupStart {
  std::optional<std::int32_t> rhost;
  std::optional<std::int32_t> last_node_record;

  friend bool operator==(const WakeupStart&, const WakeupStart&) = default;
};

// The nodes an NVMe-backed VM may start on, best first.
using NodeRanking = std::function<boost::asio::awaitable<Result<std::vector<std::int32_t>, error::DispatcherError>>(
    const WakeupVm& vm, const PlacementReservations& reservations)>;

// The ranking of the placement over the cluster manager's node list.
NodeRanking placement_ranking(const ReplyAreaContext& ctx);

// The node for `vm`: its pool's node, or for an NVMe-backed VM the ranking (its pool's node when
// the ranking fails), the first candidate that passes the RAM gate; none (skip) when there is no
// candidate, none passes or the gate cannot be read. The chosen node is reserved.
boost::asio::awaitable<std::optional<WakeupStart>> choose_wakeup_node(const ReplyAreaContext& ctx,
                                                                      const WakeupVm& vm,
                                                                      PlacementReservations& reservations,
                                                                      const NodeRanking& rank);

// One pass over the wanted VMs, each start sent through `send` (the reply frame's, after the
// inventory's answer). Fails only when they cannot be selected (DatabaseError); each VM's own
// failure is logged and the pass goes on. `rank` empty: placement_ranking.
boost::asio::awaitable<Result<void, error::DispatcherError>> wakeup_wanted_vms(const ReplyAreaContext& ctx,
                                                                             const FollowUpSender& send,
                                                                             std::vector<std::int32_t> alive_vm_ids,
                                                                             NodeRanking rank = {});

}  // namespace ndd::callbacks::vm
