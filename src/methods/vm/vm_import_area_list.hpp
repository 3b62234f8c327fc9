// vm-import-area-list: the datasets received into the cluster's pools by backup streams, with the
// VM each describes and whether that VM, its vDC and its pool (with a serving node) exist now.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmImportAreaListParams {
  static constexpr auto kFields = params::record<VmImportAreaListParams>("Params");
};

// Every item the caller may see, keyed by its dataset; answered at once.
boost::asio::awaitable<frame::MethodResult> vm_import_area_list(frame::RouteContext& ctx);
extern const frame::RouteRow kVmImportAreaListRoute;

}  // namespace ndd::methods::vm
