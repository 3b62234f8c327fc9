// The edge area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/edge/edge_add_fw_rule.hpp"
#include "methods/edge/edge_add_nat_rule.hpp"
#include "methods/edge/edge_add_nic.hpp"
#include "methods/edge/edge_create.hpp"
#include "methods/edge/edge_deploy_rules.hpp"
#include "methods/edge/edge_get.hpp"
#include "methods/edge/edge_get_pfloggs.hpp"
#include "methods/edge/edge_list.hpp"
#include "methods/edge/edge_list_rules.hpp"
#include "methods/edge/edge_ratelimit.hpp"
#include "methods/edge/edge_remove.hpp"
#include "methods/edge/edge_remove_fw_rule.hpp"
#include "methods/edge/edge_remove_nat_rule.hpp"
#include "methods/edge/edge_remove_nic.hpp"
#include "methods/edge/edge_restart.hpp"
#include "methods/edge/edge_start.hpp"
#include "methods/edge/edge_stop.hpp"

namespace ndd::methods::edge {
namespace {

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      // An edge router's stored rules, read from the database.
      kEdgeListRulesRoute,
      // An edge router's stored rules, changed in the database alone until a deployment.
      kEdgeAddFwRuleRoute,
      kEdgeRemoveFwRuleRoute,
      kEdgeAddNatRuleRoute,
      kEdgeRemoveNatRuleRoute,
      // An edge router's stored state, read from the database.
      kEdgeGetRoute,
      kEdgeListRoute,
      // A command to an edge router itself, on Edge_vhost.
      kEdgeDeployRulesRoute,
      kEdgeGetPfloggsRoute,
      // A new edge router: its service VM made through the VM creation.
      kEdgeCreateRoute,
      // An edge router's service VM, through the VM agent of its node.
      kEdgeStartRoute,
      kEdgeStopRoute,
      kEdgeRestartRoute,
      kEdgeRemoveRoute,
      // A port of an edge router's service VM.
      kEdgeRatelimitRoute,
      // The interfaces of an edge router, through the storage agent of its VM's pool.
      kEdgeAddNicRoute,
      kEdgeRemoveNicRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::edge

std::span<const ndd::frame::RouteRow> ndd::methods::edge_routes() noexcept { return edge::rows(); }
