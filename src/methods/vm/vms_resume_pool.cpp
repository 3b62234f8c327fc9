/*
 * Turns down a request to resume a pool when the name is malformed, the feature is off or the
 * caller is restricted, in that order, and otherwise returns whatever suspend::relay_pool_command
 * gives for the pool.
 */
#include "methods/vm/vms_resume_pool.hpp"

#include "frame/caller.hpp"
#include "error/cluster.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "methods/vm/suspend_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_resume_pool";
}  // namespace

boost::asio::awaitable<frame::MethodResult> vms_resume_pool(frame::RouteContext& ctx,
                                                                VmsResumePoolParams p) {
  NLOG_DEBUG(kLogTarget, "vms-resume-pool: uid={}, pool_name={}", ctx.caller.uid, p.pool_name);
  // The first failing check picks the error: a malformed name is reported as such even when the
  // feature is off or the caller is restricted.
  if (!suspend::is_pool_name(p.pool_name)) co_return unexpected(error::VmError::ResumePoolBadPoolName());
  if (!suspend::feature_enabled(ctx)) co_return unexpected(error::ClusterError::ResumePoolDisabled());
  if (auto allowed = frame::require_unrestricted(ctx, error::DispatcherError(error::AccessDenied{})); !allowed)
    co_return unexpected(std::move(allowed.error()));
  co_return co_await suspend::relay_pool_command(ctx, {.pool_name = p.pool_name,
                                                       .params = {{"pool_name", p.pool_name}}});
}

const frame::RouteRow kVmsResumePoolRoute = frame::route<&vms_resume_pool>("vms-resume-pool", kLogTarget);

}  // namespace ndd::methods::vm
