/*
 * Forwards both lookups to the resolvers in publish, lending them the services object held by
 * pointer. The VmTargets and those services must both outlive the awaited call, because the
 * coroutine reads services_ through `this`.
 */
#include "methods/vm/vm_targets.hpp"

#include "publish/vm_target.hpp"

namespace ndd::methods::vm {

boost::asio::awaitable<Result<publish::VmCommandTarget, error::DispatcherError>> VmTargets::command_target(
    std::int32_t vm_id) const {
  co_return co_await publish::resolve_vm_command_target(*services_, vm_id);
}

boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> VmTargets::pool_node(
    std::optional<std::int32_t> rhost, std::string pool) const {
  co_return co_await publish::resolve_vm_target_node(*services_, rhost, std::move(pool));
}

}  // namespace ndd::methods::vm
