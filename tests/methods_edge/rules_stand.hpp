// The stand of the edge rules and views suite: the methods against a migrated database and the
// request stores, edge routers played on Edge_vhost of the real broker (each bound to its own
// edge id, the ids fresh for every run so that two checkouts never share one), and the routers'
// answers handed to the edge reply area, which answers the client once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "callbacks/edge/area.hpp"
#include "core/uuid.hpp"
#include "support/agent_sim.hpp"
#include "support/vm_stand.hpp"

namespace edge_rules_test {

using nlohmann::json;

inline constexpr std::int32_t kVdc = 3871;
inline constexpr std::int32_t kOtherVdc = 3872;
inline constexpr std::int32_t kOwner = 38701;
inline constexpr std::int32_t kNetwork = 38710;
inline constexpr std::int32_t kOtherNetwork = 38711;
inline constexpr const char* kEdgeVhost = "Edge_vhost";

inline ndd::auth::CallerGrants scoped(std::int32_t attr, std::int32_t value) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = attr, .value = value, .role_id = 38766});
  return g;
}

struct Caller {
  ndd::auth::CallerGrants grants = nivaro_test::FrameSetup::unrestricted_grants();
  std::int32_t uid = 1;
  bool edge_on = true;
  std::int32_t log_pcap = 1;
  const char* edge_pool = nullptr;  // another pool key for Edge_vhost
};

struct Edge {
  std::optional<std::int32_t> vdc = kVdc;
  std::int32_t owner = kOwner;
  std::int32_t status = 3;                        // the VM's status map entry
  std::optional<std::int32_t> progress = 100;
  const char* oper_ts = "'2024-01-01 00:00:00+00'";
  const char* deploy_ts = "'2024-01-01 00:00:00+00'";
  bool status_row = true;
};
struct Made {
  std::string edge_id;
  std::int32_t vm = 0;
};

class EdgeRulesStand : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite();

  // An edge with its service VM; its id fresh.
  static Made make_edge(const Edge& e = {});
  // A port of `vm` on `network` at stored slot `slot`; its id.
  static std::int32_t add_port(std::int32_t vm, std::int32_t slot, std::int32_t network = kNetwork,
                               std::optional<std::int32_t> mbits = std::nullopt);
  // An address of the port.
  static void add_address(std::int32_t port, const std::string& address);

  // The method by its wire name, decoded as the router decodes it.
  static Called call(const std::string& method, std::optional<json> params, const Caller& who = {});
  static std::string error_text(const Called& called);

  // An edge router on Edge_vhost, bound to the edge's id; answers nothing by itself.
  static std::unique_ptr<nivaro_test::AgentSim> router_of(const std::string& edge_id);
  // The commands the router got for `rpc_id`.
  static std::vector<nivaro_test::AgentMessage> router_commands(nivaro_test::AgentSim& router, const std::string& rpc_id);
};

}  // namespace edge_rules_test
