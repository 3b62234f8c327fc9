#include "callbacks/shared/reply_waiter.hpp"

#include "nivaro_observability/log.hpp"

namespace ndd::callbacks {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";
}

nlohmann::json consumer_exit_error() {
  return {{"jsonrpc", "2.0"},
          {"error", {{"code", -32603}, {"message", "reply consumer exited before completion"}}}};
}

ReplyWaiterGuard::~ReplyWaiterGuard() {
  if (armed_ && waiters_) waiters_->signal(rpc_id_, consumer_exit_error(), false);
}

void notify_waiter(ReplyWaiterGuard& guard, const nlohmann::json& reply) {
  if (guard.waiters_) {
    const bool ok = !(reply.is_object() && reply.contains("error"));
    guard.waiters_->signal(guard.rpc_id_, reply, ok);
  } else {
    NLOG_WITH(::nivaro_observability::Level::Trace, kLogTarget,
              ({{"rpc_id", guard.rpc_id_}, {"error", std::string("CallbackWaiters not initialized")}}),
              "notify_waiter: callback waiters unavailable");
  }
  guard.armed_ = false;
}

}  // namespace ndd::callbacks
