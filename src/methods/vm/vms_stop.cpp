#include "methods/vm/vms_stop.hpp"

#include "db/entities/vm/admin_status.hpp"
#include "db/pool.hpp"
#include "dispatcher/cleanup.hpp"
#include "error/vm.hpp"
#include "methods/vm/power_common.hpp"
#include "publish/vm_target.hpp"

namespace ndd::methods::vm {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_stop";
constexpr std::int32_t kStopped = 1;
}  // namespace

std::optional<std::string> VmsStopParams::validate() const {
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

boost::asio::awaitable<dispatcher::MethodResult> vms_stop(dispatcher::RouteContext& ctx, VmsStopParams p) {
  const power::PowerRequest request{"vms-stop", kLogTarget, p.id, p.hard_timeout, p.noacpi};
  auto summary = co_await power::check_power_request(ctx, request);
  if (!summary) co_return unexpected(std::move(summary.error()));
  auto target = co_await ctx.vm_command_target(p.id);
  if (!target) co_return unexpected(std::move(target.error()));
  if (auto version = power::require_agent_item_version(*summary); !version)
    co_return unexpected(std::move(version.error()));

  // The saved state is the one this statement overwrote: nothing can slip in between. A
  // transaction, so that a call that fails (cancelled, past its deadline) has written nothing:
  // once it succeeds, the claim's guard is armed before anything else is awaited.
  auto previous = co_await ctx.db.tx([&](db::Tx& tx) {
    return db::entities::vm::swap_vm_wanted_state(tx, p.id, kStopped, target->rhost, std::nullopt);
  });
  if (!previous) co_return unexpected(error::VmError::StartStopDbError(previous.error().text()));
  if (!*previous) co_return unexpected(error::VmError::StartStopVmNotExists(p.id));
  // Armed before anything else is awaited: from here every way out puts the row back.
  power::SpeculativeClaim claim(ctx.cleanup(), {kLogTarget, request.method, p.id, kStopped, **previous});
  co_return co_await power::relay_claimed(ctx, request, claim,
                                          {.previous = **previous,
                                           .node = target->node,
                                           .remote = target->remote,
                                           .binding = target->rhost,
                                           .remote_start = target->remote});
}

}  // namespace ndd::methods::vm
