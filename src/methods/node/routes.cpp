// The node area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/node/host_inventory.hpp"
#include "methods/node/node_config_get.hpp"
#include "methods/node/node_config_map.hpp"
#include "methods/node/node_config_set.hpp"
#include "methods/node/node_cpu_cores.hpp"
#include "methods/node/node_hw_list.hpp"
#include "methods/node/node_inventory.hpp"
#include "methods/node/node_list.hpp"
#include "methods/node/node_perfdata.hpp"
#include "methods/node/node_software.hpp"
#include "methods/node/node_software_inventory.hpp"
#include "methods/node/pd_info.hpp"
#include "methods/node/pd_led.hpp"
#include "methods/node/pd_list.hpp"
#include "methods/node/pd_pools_status.hpp"
#include "methods/node/pd_replace.hpp"
#include "methods/node/pd_spare.hpp"
#include "methods/node/pd_status_map.hpp"
#include "methods/node/pd_unspare.hpp"
#include "methods/node/pd_unuse.hpp"
#include "methods/node/pd_use.hpp"
#include "methods/node/portgroup_list.hpp"

namespace ndd::methods::node {
namespace {

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  // The array holds copies of rows that are namespace-scope objects of other files. The first call
  // must therefore come after those objects are initialised; a call during static initialisation
  // could copy a row not yet built. Later calls reuse the same array, and the language makes its
  // first construction thread-safe.
  static const frame::RouteRow kRoutes[] = {
      kHostInventoryRoute,
      kNodeConfigGetRoute,
      kNodeConfigMapRoute,
      kNodeConfigSetRoute,
      kNodeCpuCoresRoute,
      kNodeHwListRoute,
      kNodeInventoryRoute,
      kNodeListRoute,
      kNodePerfdataRoute,
      kNodeSoftwareRoute,
      kNodeSoftwareInventoryRoute,
      kPdInfoRoute,
      kPdLedRoute,
      kPdListRoute,
      kPdPoolsStatusRoute,
      kPdReplaceRoute,
      kPdSpareRoute,
      kPdStatusMapRoute,
      kPdUnspareRoute,
      kPdUnuseRoute,
      kPdUseRoute,
      kPortgroupListRoute,
  };
  // The span takes its length from the array and stays valid after the return because the array is
  // static.
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::node

// The externally visible entry to the list, since rows() has internal linkage and cannot be called
// from another file.
std::span<const ndd::frame::RouteRow> ndd::methods::node_routes() noexcept { return node::rows(); }
