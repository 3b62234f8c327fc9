/*
 * Restores a VM setting's previous value when the method that overwrote it fails.
 * revert_setting_on_failure keeps the value in a WrittenSetting and registers a step with the
 * frame that runs revert_setting. A false result leads to one more try, and the last lambda logs
 * when no task group takes that try.
 */
#include "domain/vm/speculative_setting.hpp"

#include "db/pool.hpp"
#include "domain/vm/prev_vm_setting.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::domain::vm {

boost::asio::awaitable<bool> revert_setting(frame::CleanupPort port, WrittenSetting s) {
  auto db = port.db();
  auto done = co_await db.with_connection(
      [&](db::Tx& tx) { return restore_prev_vm_setting(tx, s.previous, s.vm_id); });
  if (!done) {
    NLOG_ERROR(s.log_target, "REVERT_SETTING: {} revert failed vm_id={}: {}", s.method, s.vm_id,
               done.error().text());
    co_return false;
  }
  co_return true;
}

frame::UndoToken revert_setting_on_failure(frame::RouteContext& ctx, std::int32_t vm_id,
                                           stores::contexts::PrevVmSetting previous) {
  const WrittenSetting setting{ctx.log_target(), ctx.method(), vm_id, std::move(previous)};
  // Each run copies the captured setting, so a second attempt still has the previous value.
  auto attempt = [setting](frame::CleanupPort port) { return revert_setting(std::move(port), setting); };
  return ctx.on_failure(
      frame::retried_once(ctx.cleanup(), "speculative setting revert", std::move(attempt), [setting] {
        NLOG_ERROR(setting.log_target, "REVERT_SETTING: {} revert failed vm_id={}: {}", setting.method, setting.vm_id,
                   "no task group takes it");
      }));
}

}  // namespace ndd::domain::vm
