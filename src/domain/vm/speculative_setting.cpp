#include "domain/vm/speculative_setting.hpp"

#include <boost/asio/this_coro.hpp>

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

namespace {
boost::asio::awaitable<void> revert_detached(frame::CleanupPort port, WrittenSetting setting) {
  (void)co_await revert_setting(std::move(port), std::move(setting));
}
}  // namespace

SpeculativeSetting::~SpeculativeSetting() {
  if (!armed_) return;
  if (!port_.spawn("speculative setting revert", revert_detached(port_, setting_)))
    NLOG_ERROR(setting_.log_target, "REVERT_SETTING: {} revert failed vm_id={}: {}", setting_.method,
               setting_.vm_id, "no task group takes it");
}

boost::asio::awaitable<bool> SpeculativeSetting::revert() {
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return false;
  const bool reverted = co_await revert_setting(port_, setting_);
  if (reverted) armed_ = false;
  co_return reverted;
}

}  // namespace ndd::domain::vm
