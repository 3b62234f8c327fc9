#include "methods/vm/owned_vm_lock.hpp"

#include <boost/asio/this_coro.hpp>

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

namespace {
boost::asio::awaitable<void> release_detached(frame::CleanupPort port, LockedVm vm) {
  (void)co_await release_vm_lock(std::move(port), vm);
}
}  // namespace

OwnedVmLock::~OwnedVmLock() {
  if (!armed_) return;
  if (!port_.spawn("vm lock release", release_detached(port_, vm_)))
    NLOG_WARN(vm_.log_target, "{}: compensating unlock_vm failed vm_id={}: {}", vm_.method, vm_.vm_id,
              "no task group takes it");
}

boost::asio::awaitable<bool> OwnedVmLock::release() {
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return false;
  const bool released = co_await release_vm_lock(port_, vm_);
  if (released) armed_ = false;
  co_return released;
}

}  // namespace ndd::methods::vm
