#include "methods/vm/owned_vm_lock.hpp"

#include "db/entities/vm/lock.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

boost::asio::awaitable<bool> release_vm_lock(frame::CleanupPort port, LockedVm vm) {
  auto db = port.db();
  auto done = co_await db.with_connection([&](db::Tx& tx) { return db::entities::vm::unlock_vm(tx, vm.vm_id); });
  if (!done) {
    NLOG_WARN(vm.log_target, "{}: compensating unlock_vm failed vm_id={}: {}", vm.method, vm.vm_id,
              done.error().text());
    co_return false;
  }
  co_return true;
}

frame::UndoToken release_vm_lock_on_failure(frame::RouteContext& ctx, std::int32_t vm_id) {
  const LockedVm vm{ctx.log_target(), ctx.method(), vm_id};
  auto attempt = [vm](frame::CleanupPort port) { return release_vm_lock(std::move(port), vm); };
  return ctx.on_failure(frame::retried_once(ctx.cleanup(), "vm lock release", std::move(attempt), [vm] {
    NLOG_WARN(vm.log_target, "{}: compensating unlock_vm failed vm_id={}: {}", vm.method, vm.vm_id,
              "no task group takes it");
  }));
}

}  // namespace ndd::methods::vm
