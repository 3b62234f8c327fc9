/*
 * Stops a VM by passing its id, hard_timeout and noacpi to power::stop_or_restart with wanted
 * status 1 and returning that call's result unchanged; the one rule kept here is that an id below
 * 1 fails validation.
 */
#include "methods/vm/vms_stop.hpp"

#include "frame/route_row.hpp"
#include "methods/vm/power_common.hpp"

namespace ndd::methods::vm {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_stop";
constexpr std::int32_t kStopped = 1;
}  // namespace

std::optional<std::string> VmsStopParams::validate() const {
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vms_stop(frame::RouteContext& ctx, VmsStopParams p) {
  const power::PowerRequest request{p.id, p.hard_timeout, p.noacpi};
  co_return co_await power::stop_or_restart(ctx, request, kStopped, false);
}

const frame::RouteRow kVmsStopRoute = frame::route<&vms_stop>("vms-stop", kLogTarget);

}  // namespace ndd::methods::vm
