/*
 * Checks a pool suspend request and passes it to the shared suspend code, which relays it as a
 * command. The pool name, the feature switch and the caller are checked in that order, and the
 * first to fail decides the client's error.
 */
#include "methods/vm/vms_suspend_pool.hpp"

#include "frame/caller.hpp"
#include "error/cluster.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "methods/vm/suspend_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_suspend_pool";
}  // namespace

boost::asio::awaitable<frame::MethodResult> vms_suspend_pool(frame::RouteContext& ctx,
                                                                 VmsSuspendPoolParams p) {
  NLOG_DEBUG(kLogTarget, "vms-suspend-pool: uid={}, pool_name={}", ctx.caller.uid, p.pool_name);
  // A malformed name is reported even while the feature is off, and before the caller's rights are
  // looked at.
  if (!suspend::is_pool_name(p.pool_name)) co_return unexpected(error::VmError::SuspendPoolBadPoolName());
  if (!suspend::feature_enabled(ctx)) co_return unexpected(error::ClusterError::SuspendPoolDisabled());
  if (auto allowed = frame::require_unrestricted(ctx, error::DispatcherError(error::AccessDenied{})); !allowed)
    co_return unexpected(std::move(allowed.error()));
  // The name travels twice, in this object and beside it in the relay call, so both must come from
  // the same p.pool_name.
  nlohmann::json params = {{"parallel", false}, {"pool_name", p.pool_name}};
  // Any other take-back value is left out, without an error.
  if (p.takeback_on_fail && *p.takeback_on_fail >= 0 && *p.takeback_on_fail <= 9)
    params["takeback-on-fail"] = *p.takeback_on_fail;
  co_return co_await suspend::relay_pool_command(ctx, {.pool_name = p.pool_name,
                                                       .params = std::move(params)});
}

const frame::RouteRow kVmsSuspendPoolRoute = frame::route<&vms_suspend_pool>("vms-suspend-pool", kLogTarget);

}  // namespace ndd::methods::vm
