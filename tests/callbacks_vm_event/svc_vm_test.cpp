// The dispatcher's own start and stop of a VM: the command its node's agent receives, the records
// kept for the reply, the wanted status written; and every failure leaves nothing behind.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace vi_event_test {
namespace {

// These table-driven tests call svc() with vms-start or vms-stop and read the effects back from
// the commands caught for the VM, the job and VM request stores and the wanted state in the
// database. The success test compares whole records and the whole message envelope, so an extra
// field fails it as much as a missing one. It learns the rpc id from the message's correlation id
// and uses that as the key for both stores. The failure test reads the wanted state and the job
// rows before the call and expects the same afterwards.
TEST_F(ViEventTest, SvcStartAndStopReachTheNodesAgent) {
  struct Case {
    const char* method;
    std::int32_t vm;
    const char* wanted_after;  // status|rhost|last_node
  };
  // last_node is seeded with 5, so a rewritten column shows the node's id and an untouched one
  // still shows 5: a start fills it, a stop changes the status alone.
  const Case cases[] = {
      {"vms-start", 1401, "3|{node}|{node}"},
      {"vms-stop", 1402, "1|{node}|5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The seeded status is the opposite of the wanted one, 1 before a start and 3 before a stop,
    // so a call that writes nothing cannot pass.
    create_vm({.id = c.vm, .admin_status = c.method == std::string("vms-start") ? 1 : 3, .rhost = node(),
               .last_node = 5, .full = true, .guest = R"({"ip":"10.0.0.9"})"});
    ASSERT_TRUE(svc(c.method, c.vm));
    const auto sent = commands_for(c.vm);
    ASSERT_EQ(sent.size(), 1u);
    const auto& m = sent[0];
    const std::string rpc_id = m.properties.correlation_id.value_or("");
    EXPECT_EQ(m.exchange, "VM_xchange");
    EXPECT_EQ(m.routing_key, fmt::format("node_{}", node()));
    EXPECT_EQ(m.properties, command_properties(rpc_id, "desk_2dispatcher")) << "no headers";
    json body = m.json;
    const json item = body["params"]["item"];
    // The item is copied and cut out first, so the rest of the body can be compared as a whole
    // while the item is checked member by member.
    body["params"].erase("item");
    EXPECT_EQ(body, (json{{"id", rpc_id},
                          {"jsonrpc", "2.0"},
                          {"method", c.method},
                          {"params", {{"id", c.vm}, {"node_id", node()}}}}));
    // A VM bound to a node starts from its guest description and shows its console on that node.
    EXPECT_EQ(item["id"], c.vm);
    // The item carries the new wanted status, not the seeded one.
    EXPECT_EQ(item["admin_status"], c.method == std::string("vms-start") ? 3 : 1);
    EXPECT_FALSE(item.contains("pool"));
    EXPECT_FALSE(item.contains("pool_name"));
    EXPECT_FALSE(item.contains("guest_json"));
    // The guest description was seeded as text and has to arrive as an object.
    EXPECT_EQ(item["guest"], (json{{"ip", "10.0.0.9"}}));
    EXPECT_EQ(item["vnc"]["host"], "agent-host");
    EXPECT_TRUE(item["disks"].is_array());
    EXPECT_TRUE(item["network_ports"].is_array());

    // fmt checks its patterns at compile time, so one taken from the table needs runtime(). With
    // node 7, "3|{node}|{node}" becomes 3|7|7.
    EXPECT_EQ(wanted_state(c.vm), fmt::format(fmt::runtime(std::string(c.wanted_after)), fmt::arg("node", node())));
    auto job = nivaro_test::run(stores().jobs().get(rpc_id));
    ASSERT_TRUE(job && *job);
    ndd::stores::JobRecord want_job{.rpc_id = rpc_id, .method = c.method, .reply_to = "", .sync = false, .required = 1};
    want_job.internal = "svc";
    EXPECT_EQ(**job, want_job);
    auto vi = nivaro_test::run(stores().vi().get(rpc_id));
    ASSERT_TRUE(vi && *vi);
    ndd::stores::ViRecord want_vi{.rpc_id = rpc_id, .method = c.method, .vm_id = c.vm};
    want_vi.params = json{{"vm_id", c.vm}};
    want_vi.jobs_required = 1;
    want_vi.pool_guid = kPoolGuid;
    want_vi.pool_name = kPoolName;
    EXPECT_EQ(**vi, want_vi);
  }
}

// Whatever step fails, no store row, no command and no changed wanted status remain.
TEST_F(ViEventTest, SvcFailuresLeaveNothing) {
  struct Case {
    const char* name;
    const char* method;
    std::optional<VmSeed> vm;
    std::int32_t vm_id;
    // Empty where the exact text is left open and the error only has to name the routing key of
    // the node below.
    std::string error;
  };
  const std::int32_t unbound = node() + 1;
  const std::vector<Case> cases = {
      {"start of a VM without pool row", "vms-start", std::nullopt, 1490,
       "Database error: svc_vm: VM id=1490 has no pool"},
      {"stop of a missing VM", "vms-stop", std::nullopt, 1491, "Database error: VM id=1491 not found"},
      {"no node", "vms-start", VmSeed{.id = 1492, .admin_status = 1, .rhost = 0, .full = true}, 1492,
       "AMQP error: Failed to resolve VM target node: invalid node id 0"},
      {"no agent view", "vms-start",
       VmSeed{.id = 1493, .admin_status = 1, .rhost = node(), .last_node = 5, .status_map = false}, 1493,
       "Database error: VM id=1493 not found"},
      {"publish refused", "vms-start", VmSeed{.id = 1494, .admin_status = 1, .rhost = unbound, .last_node = 5, .full = true},
       1494, ""},
      {"stop publish refused", "vms-stop", VmSeed{.id = 1495, .admin_status = 3, .rhost = unbound, .full = true}, 1495,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.vm) create_vm(*c.vm);
    const std::string before = wanted_state(c.vm_id);
    // A failed call returns no rpc id to look up, so the job rows of the method are compared with
    // those from before the call, which tolerates rows that were already there.
    const auto jobs_before = job_rows_of_method(c.method);
    auto out = svc(c.method, c.vm_id);
    ASSERT_FALSE(out);
    if (!c.error.empty())
      EXPECT_EQ(out.error().to_string(), c.error);
    else
      EXPECT_NE(out.error().to_string().find(fmt::format("node_{}", unbound)), std::string::npos)
          << out.error().to_string();
    EXPECT_EQ(wanted_state(c.vm_id), before);
    EXPECT_EQ(store_rows("vireq_store", c.vm_id), 0);
    EXPECT_EQ(job_rows_of_method(c.method), jobs_before);
    EXPECT_TRUE(commands_for(c.vm_id).empty());
  }
}

}  // namespace
}  // namespace vi_event_test
