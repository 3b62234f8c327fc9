/*
 * Packs the VM id and the two optional stop settings into one power request and hands it to the
 * stop-or-restart code in power_common, with running as the wanted status.
 */
#include "methods/vm/vms_restart.hpp"

#include "db/entities/vm/admin_status.hpp"
#include "frame/route_row.hpp"
#include "methods/vm/power_common.hpp"

namespace ndd::methods::vm {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_restart";
constexpr std::int32_t kRunning = db::entities::vm::kStatusRunning;
}  // namespace

std::optional<std::string> VmsRestartParams::validate() const {
  // An id left at its default of 0 fails here like a negative one.
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vms_restart(frame::RouteContext& ctx, VmsRestartParams p) {
  const power::PowerRequest request{p.id, p.hard_timeout, p.noacpi};
  co_return co_await power::stop_or_restart(ctx, request, kRunning, true);
}

const frame::RouteRow kVmsRestartRoute = frame::route<&vms_restart>("vms-restart", kLogTarget);

}  // namespace ndd::methods::vm
