/*
 * Frees a VM lock that a request took, when that request fails. release_vm_lock makes one attempt
 * on a connection of the cleanup port and reports success as a bool; release_vm_lock_on_failure
 * wraps it for one retry and registers it with the frame. Every failure is logged through the same
 * helper.
 */
#include "methods/vm/owned_vm_lock.hpp"

#include "db/entities/vm/lock.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

void log_unlock_failure(const LockedVm& vm, std::string_view text) {
  if (vm.line == UnlockFailureLine::ErrorPath)
    NLOG_ERROR(vm.log_target, "{}: unlock_vm failed on error path vm_id={}: {}", vm.method, vm.vm_id, text);
  else
    NLOG_WARN(vm.log_target, "{}: compensating unlock_vm failed vm_id={}: {}", vm.method, vm.vm_id, text);
}

}  // namespace

boost::asio::awaitable<bool> release_vm_lock(frame::CleanupPort port, LockedVm vm) {
  auto db = port.db();
  auto done = co_await db.with_connection([&](db::Tx& tx) { return db::entities::vm::unlock_vm(tx, vm.vm_id); });
  if (!done) {
    log_unlock_failure(vm, done.error().text());
    co_return false;
  }
  co_return true;
}

frame::UndoToken release_vm_lock_on_failure(frame::RouteContext& ctx, std::int32_t vm_id, UnlockFailureLine line) {
  // Captured by value below, since an attempt can run after this function has returned. Its two
  // string views own no text, so what they point at must outlive the attempts.
  const LockedVm vm{ctx.log_target(), ctx.method(), vm_id, line};
  auto attempt = [vm](frame::CleanupPort port) { return release_vm_lock(std::move(port), vm); };
  return ctx.on_failure(frame::retried_once(ctx.cleanup(), "vm lock release", std::move(attempt),
                                            [vm] { log_unlock_failure(vm, "no task group takes it"); }));
}

}  // namespace ndd::methods::vm
