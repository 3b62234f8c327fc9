// The inventory suites' stand: the reply area stand of tests/support with the management and VM
// agent pools of the local broker, a cluster database seeded with two nodes and their pools, the
// VM agents of both nodes played on their node queues, and the cluster manager played on a ZeroMQ
// socket. Replies go through the VM agent reply frame with the inventory rows. Node numbers are
// drawn per process so that suites running at the same time never share a node queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "support/agent_sim.hpp"
#include "support/reply_stand.hpp"

namespace inventory_test {

using nlohmann::json;
using Outcome = nivaro_test::ReplyOutcome;

class InventoryTest : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite();
  // Every VM of earlier tests stops being wanted: only a test's own VMs are woken.
  void SetUp() override;

  // The two simulated nodes (0 and 1): their ids, pools ("p1" on node 0, "p2" on node 1) and agents.
  static std::int32_t node(int i);
  static std::string pool(int i);
  static nivaro_test::AgentSim& agent(int i);

  // The cluster manager's node list and service list (JSON texts of "response"); none: silent.
  static void cluster_answers(std::optional<std::string> nodes, std::optional<std::string> services);
  // Both nodes enabled and ONLINE, each pool's service running on its node.
  static void cluster_up();

  // A user VM on pool i (its own id), wanted `status`, observed `observed` (none: no map row).
  struct VmSeed {
    int pool = 0;
    std::int32_t status = 1;
    std::optional<std::int32_t> observed = 1;
    std::int64_t memory = 1LL << 30;
    bool nvme = false;
    std::optional<std::int32_t> rhost;
  };
  static std::int32_t create_vm(const VmSeed& seed);

  // A request of `method` in the journal with its two records; `params` for the VM agent record.
  static std::string open_request(const std::string& method, std::int32_t required, json params = json::object(),
                                  std::optional<std::string> rpc_id = std::nullopt);

  // The commands of `method` node i's agent got so far.
  static std::vector<nivaro_test::AgentMessage> commands(int i, const std::string& method);
};

// The reply frame with the inventory rows, as the VM agent reply area holds them.
extern const ndd::callbacks::ReplyArea kInventoryArea;

}  // namespace inventory_test
