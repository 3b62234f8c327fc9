/*
 * Builds the database rows, the calls and the simulated routers that the edge tests work with. The
 * suite setup seeds the node, pool, vDCs, owner, networks and OS profile that the later inserts
 * refer to, so it must run before an edge is made. A test then makes an edge, hangs ports on the
 * returned VM and addresses on the returned ports, and calls a method by its wire name with a
 * chosen caller. Ids come from two counters shared by the whole process, which keeps rows of
 * different tests apart in one database.
 */
#include "rules_stand.hpp"

#include <map>

#include <gtest/gtest.h>

#include "methods/edge/edge_add_fw_rule.hpp"
#include "methods/edge/edge_add_nat_rule.hpp"
#include "methods/edge/edge_deploy_rules.hpp"
#include "methods/edge/edge_get.hpp"
#include "methods/edge/edge_get_pfloggs.hpp"
#include "methods/edge/edge_list.hpp"
#include "methods/edge/edge_remove_fw_rule.hpp"
#include "methods/edge/edge_remove_nat_rule.hpp"
#include "support/env.hpp"

namespace edge_rules_test {

namespace me = ndd::methods::edge;

namespace {
// Both counters are raised before use, so the first VM is 38701 and the first port 38721. They are
// never reset, since rows of earlier tests may still hold the lower ids.
std::int32_t last_vm = 38700;
std::int32_t last_port = 38720;
}  // namespace

void EdgeRulesStand::SetUpTestSuite() {
  vm_stand_up({.name = "edgerl",
               .handler = &ndd::callbacks::edge::handle_edge_reply,
               .seed = R"(
                 INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                     (3870, 'n3870', '10.38.70.1', 68719476736, 32);
                 INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet) VALUES
                     (387000, 'z3870', 3870, '10.0.38.70', 1, 1, '10.9.38.70');
                 INSERT INTO management.vdc (id, name) VALUES (3871, 'v3871'), (3872, 'v3872');
                 INSERT INTO management.an_user (id, name, active) VALUES (38701, 'edge-owner', true);
                 INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, default_gw, mtu) VALUES
                     (38710, 2, 'rl-net', '10.38.70.0/24', '10.38.70.1', 1500),
                     (38711, 2, 'rl-other', '10.38.71.0/24', '10.38.71.1', 1500);
                 INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, state,
                                            is_cluster_shared)
                     VALUES ('6b2c0a52-3b0e-4d7c-9a55-0f0e0d3870aa', 'edge-rl', 2, 2, 1, 3, 'active', true);
               )",
               .then = []() -> std::string {
                 // An empty string means success and any other text is the reason for failure. The
                 // pool key is set only once the "ctrl" exchange is ready on the edge vhost.
                 if (auto ready = nivaro_test::agent_exchange_ready(kEdgeVhost, "ctrl"); !ready.empty()) return ready;
                 services().amqp.edge = kEdgeVhost;
                 return {};
               }});
}

// Writes the dataset, then the machine that names it as root, then the edge that names the
// machine. VM 38701 gets dataset guid 387038701 and the name z3870/.vm/000038701. An edge without
// a vDC has NULL in its own row while its machine falls back to kVdc. The time fields of Edge are
// pasted in as SQL, so they carry their own quotes or are NULL.
Made EdgeRulesStand::make_edge(const Edge& e) {
  const std::int32_t vm = ++last_vm;
  const std::string edge_id = ndd::core::Uuid::random_v4().to_string();
  exec(fmt::format(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z3870/.vm/{0:09}', 387000, 1, 0);
    INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                            root_dataset, boot_media, nvme, created, modified)
        VALUES ({0}, {2}, 'edge{0}', 1, 3, '6b2c0a52-3b0e-4d7c-9a55-0f0e0d3870aa', 4, 2147483648, 2, 387000, {1}, 0,
                true, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
    INSERT INTO network.an_edge (id, vm_id, owner, vdc_id, modified, deploy_ts, base_version, ctrl_version)
        VALUES ('{3}', {0}, {4}, {5}, '2023-11-14 22:13:20.26+00', {6}, 7, 8);
  )",
                   vm, 387000000 + vm, e.vdc.value_or(kVdc), edge_id, e.owner,
                   e.vdc ? std::to_string(*e.vdc) : std::string("NULL"), e.deploy_ts));
  // Leaving this row out gives an edge whose VM has no status, which edge-get answers with an
  // empty object and edge-list skips.
  if (e.status_row)
    exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({}, {}, {}, {})", vm, e.status,
                     e.progress ? std::to_string(*e.progress) : std::string("NULL"), e.oper_ts));
  return {edge_id, vm};
}

std::int32_t EdgeRulesStand::add_port(std::int32_t vm, std::int32_t slot, std::int32_t network,
                                      std::optional<std::int32_t> mbits) {
  // The last two bytes of the MAC are the low 16 bits of the id, which keeps it unique per port:
  // 38721 is 0x9741, so the MAC is 58:9c:fc:38:97:41. The slot is stored as given; the views show
  // it renumbered.
  const std::int32_t port = ++last_port;
  exec(fmt::format(R"(
    INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard, mac_guard, ratelimit_mbits)
        VALUES ({0}, {1}, '58:9c:fc:38:{2:02x}:{3:02x}', true, false, {4});
    INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ({5}, {0}, {6});
  )",
                   port, network, (port >> 8) & 0xff, port & 0xff, mbits ? std::to_string(*mbits) : std::string("NULL"),
                   vm, slot));
  return port;
}

// The network is read from the port's own row, so the two can't disagree. An unknown port id
// selects no row and so inserts nothing, without an error.
void EdgeRulesStand::add_address(std::int32_t port, const std::string& address) {
  exec(fmt::format("INSERT INTO network.ippool_port_allocations (port, address, network) "
                   "SELECT id, '{}', network_id FROM network.vale_port WHERE id = {}",
                   address, port));
}

EdgeRulesStand::Called EdgeRulesStand::call(const std::string& method, std::optional<json> params, const Caller& who) {
  // Built once, on the first call. Each entry pairs a method with the decoding of its own
  // parameter type, so malformed parameters are refused here as they would be for a client.
  static const std::map<std::string, MethodBody> kMethods = {
      {"edge-add-fw-rule", decoded<me::EdgeAddFwRuleParams>(&me::edge_add_fw_rule)},
      {"edge-remove-fw-rule", decoded<me::EdgeRemoveFwRuleParams>(&me::edge_remove_fw_rule)},
      {"edge-add-nat-rule", decoded<me::EdgeAddNatRuleParams>(&me::edge_add_nat_rule)},
      {"edge-remove-nat-rule", decoded<me::EdgeRemoveNatRuleParams>(&me::edge_remove_nat_rule)},
      {"edge-deploy-rules", decoded<me::EdgeDeployRulesParams>(&me::edge_deploy_rules)},
      {"edge-get-pfloggs", decoded<me::EdgeGetPfloggsParams>(&me::edge_get_pfloggs)},
      {"edge-get", decoded<me::EdgeGetParams>(&me::edge_get)},
      {"edge-list", decoded<me::EdgeListParams>(&me::edge_list)},
  };
  const auto body = kMethods.find(method);
  // The name has to be in the table above: this check only records a failure, and the entry is
  // used below either way.
  EXPECT_NE(body, kMethods.end()) << method;
  // The caller is copied into the hook, so the hook doesn't depend on how long the argument lives.
  // A null edge_pool keeps the pool key set for the suite.
  nivaro_test::FrameSetup setup{.grants = who.grants,
                                .caller = {.uid = who.uid},
                                .adjust = [who](ndd::services::Services& s) {
                                  s.cluster_options.edge = who.edge_on;
                                  s.cluster_options.edge_log_pcap = who.log_pcap;
                                  if (who.edge_pool) s.amqp.edge = who.edge_pool;
                                }};
  return call_method(method, std::move(params), setup, body->second);
}

// A call that went through gives "succeeded", so a test expecting a refusal fails with a readable
// difference; otherwise the text is the code, a blank and the message, as in "-403 Access denied".
std::string EdgeRulesStand::error_text(const Called& called) {
  if (called.result) return "succeeded";
  return fmt::format("{} {}", code_of(called.result.error()), message_of(called.result.error()));
}

// Gives null after recording the failure when the broker login or the start fails. The queue has a
// unique name and is bound to "ctrl" by the edge's id, so the router gets the commands routed to
// that edge.
std::unique_ptr<nivaro_test::AgentSim> EdgeRulesStand::router_of(const std::string& edge_id) {
  auto login = nivaro_test::broker_login(kEdgeVhost);
  EXPECT_TRUE(login) << login.error();
  if (!login) return nullptr;
  auto sim = nivaro_test::AgentSim::start({.login = *login,
                                           .queue = nivaro_test::unique_name("edgerl-router"),
                                           .declare = true,
                                           .bindings = {{"ctrl", edge_id}}});
  EXPECT_TRUE(sim) << sim.error();
  return sim ? std::move(*sim) : nullptr;
}

std::vector<nivaro_test::AgentMessage> EdgeRulesStand::router_commands(nivaro_test::AgentSim& router,
                                                                       const std::string& rpc_id) {
  return commands(router, rpc_id);
}

}  // namespace edge_rules_test
