// The VM agent reply suites' stand: the reply area stand of tests/support with the VM agents'
// reply entry. Requests are seeded as the methods leave them: a journal row, the job and the VM
// agent record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "callbacks/vm/area.hpp"
#include "support/reply_stand.hpp"

namespace vi_test {

using nlohmann::json;
using Outcome = nivaro_test::ReplyOutcome;

// A pending command as a method stores it.
struct Pending {
  std::string vi_method;
  std::optional<std::string> internal;  // the job's pending context
  bool journal_row = true;              // a client request (false: the dispatcher's own command)
  bool sync = true;
  std::optional<std::int32_t> vm_id;
  std::optional<std::int32_t> node_id;  // params.node_id
  std::int32_t jobs_required = 1;
  std::optional<std::string> parent;
  std::optional<std::int32_t> service_id;
  std::optional<std::string> edge_id;
  std::optional<std::int32_t> cm_role;
  bool store_job = true;
  bool store_vi = true;
};

class ViReplyTest : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() { stand_up({.name = "vi_reply", .handler = &ndd::callbacks::vm::handle_vi_reply}); }

  // A fresh rpc_id with what `p` asks for stored.
  static std::string seed(const Pending& p);
  // A journal row of a client request, its job (reply_to: the client queue).
  static std::string open_request(const std::string& method);

  // A user VM (id 30 or more) with its wanted status and binding; observed status 6 (stopping).
  static void make_vm(std::int32_t id, std::int32_t status, std::optional<std::int32_t> rhost,
                      std::optional<std::int32_t> last_node);
  // A user VM its agent could be sent a start for: bound to `node`, with the rows its agent view
  // reads (pool, profile, root dataset, status map, console port).
  static void make_startable_vm(std::int32_t id, std::int32_t node);
  // "status rhost last_node" of the VM, NULL as "-".
  static std::string vm_state(std::int32_t id);
  // A VM id no other test uses.
  static std::int32_t next_vm_id();
};

}  // namespace vi_test
