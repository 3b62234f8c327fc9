// The VM agent event suites' stand: the reply area stand of tests/support with the VM agents' pool
// of the local broker (no client queue, no callback waiters) and a simulated VM agent whose queue
// takes the commands of one node ("node_NNNNNN", a number no other suite uses), as the event
// consumer would have them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "callbacks/vm/event.hpp"
#include "callbacks/vm/event_support.hpp"
#include "support/agent_sim.hpp"
#include "support/reply_stand.hpp"

namespace vi_event_test {

using nlohmann::json;
using Outcome = nivaro_test::ReplyOutcome;

inline constexpr const char* kPoolGuid = "4242";
inline constexpr const char* kPoolName = "z42";
inline constexpr std::int32_t kWindows = 7;
inline constexpr std::int32_t kOtherOs = 2;

// One VM row; the rows its agent view needs (root dataset, status map, console port) when `full`.
struct VmSeed {
  std::int32_t id = 0;
  std::int32_t os_type = kOtherOs;
  std::int32_t admin_status = 3;
  std::optional<std::int16_t> hw_version = 4;
  std::optional<std::int32_t> rhost;
  std::optional<std::int32_t> last_node;
  bool status_map = true;
  bool full = false;
  std::optional<std::string> guest;  // the guest column (json)
  bool create_completed = false;
};

// A time-based (version 1) UUID carrying `at`.
std::string time_uuid(ndd::callbacks::vm::UtcTime at);

class ViEventTest : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite();

  // The node whose queue the simulated agent reads, and the agent.
  static std::int32_t node();
  static nivaro_test::AgentSim& agent();

  static void create_vm(const VmSeed& seed);
  // History rows (status, progress) written an hour ago, oldest first.
  static void add_history(std::int32_t vm_id, const std::vector<std::pair<int, int>>& rows);

  // One event delivery.
  static Outcome deliver(const json& body, std::optional<std::string> correlation_id = std::nullopt,
                         std::optional<std::string> user_id = std::nullopt);
  static Outcome deliver_text(const std::string& body);

  static std::int64_t history_rows(std::int32_t vm_id);
  // "status/progress" of the map row, "" without one.
  static std::string status_map(std::int32_t vm_id);
  static std::string admin_status(std::int32_t vm_id) {
    return scalar("SELECT status FROM vm.machine WHERE id = " + std::to_string(vm_id));
  }

  // start_svc_vm ("vms-start") or stop_svc_vm (any other method).
  static Outcome svc(const std::string& method, std::int32_t vm_id);
  // "status|rhost|last_node" of the VM row (NULL as "").
  static std::string wanted_state(std::int32_t vm_id) {
    return scalar("SELECT status || '|' || coalesce(rhost::text, '') || '|' || coalesce(last_node::text, '') FROM "
                  "vm.machine WHERE id = " + std::to_string(vm_id));
  }
  // Rows of the store database's table whose vm_id is `vm_id` (vireq_store, job_store).
  static std::int64_t store_rows(const std::string& table, std::int32_t vm_id);
  static std::int64_t job_rows_of_method(const std::string& method);
  // Runs SQL on the store database.
  static void store_exec(const std::string& sql);

  // The commands the simulated agent received for `vm_id` so far.
  static std::vector<nivaro_test::AgentMessage> commands_for(std::int32_t vm_id);
};

}  // namespace vi_event_test
