#include "methods/vm/vms_restart.hpp"

#include "db/entities/vm/admin_status.hpp"
#include "db/pool.hpp"
#include "dispatcher/cleanup.hpp"
#include "error/vm.hpp"
#include "methods/vm/power_common.hpp"
#include "publish/vm_target.hpp"

namespace ndd::methods::vm {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_restart";
constexpr std::int32_t kRunning = db::entities::vm::kStatusRunning;
}  // namespace

std::optional<std::string> VmsRestartParams::validate() const {
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

boost::asio::awaitable<dispatcher::MethodResult> vms_restart(dispatcher::RouteContext& ctx, VmsRestartParams p) {
  const power::PowerRequest request{"vms-restart", kLogTarget, p.id, p.hard_timeout, p.noacpi};
  auto summary = co_await power::check_power_request(ctx, request);
  if (!summary) co_return unexpected(std::move(summary.error()));
  // A running VM is already counted in its vDC's and node's figures.
  if (auto fits = co_await power::check_quota_and_ram(ctx, request, *summary, true, std::nullopt); !fits)
    co_return unexpected(std::move(fits.error()));
  auto target = co_await ctx.vm_command_target(p.id);
  if (!target) co_return unexpected(std::move(target.error()));
  if (auto version = power::require_agent_item_version(*summary); !version)
    co_return unexpected(std::move(version.error()));

  // In a transaction: a failed call has written nothing (see vms_stop).
  auto previous = co_await ctx.db.tx([&](db::Tx& tx) {
    return db::entities::vm::swap_vm_wanted_state(tx, p.id, kRunning, target->rhost, target->node);
  });
  if (!previous) co_return unexpected(error::VmError::StartStopDbError(previous.error().text()));
  if (!*previous) co_return unexpected(error::VmError::StartStopVmNotExists(p.id));
  // Armed before anything else is awaited: from here every way out puts the row back.
  power::SpeculativeClaim claim(ctx.cleanup(), {kLogTarget, request.method, p.id, kRunning, **previous});
  co_return co_await power::relay_claimed(ctx, request, claim,
                                          {.previous = **previous,
                                           .node = target->node,
                                           .remote = target->remote,
                                           .binding = target->rhost,
                                           .remote_start = target->remote});
}

}  // namespace ndd::methods::vm
