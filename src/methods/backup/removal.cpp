/*
 * Runs one removal command described by a BackupRemoval table, waits for the agent, and turns the
 * reply into success or an error.
 */
#include "methods/backup/removal.hpp"

#include <fmt/format.h>

#include "error/vm.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/backup/backup_common.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/callback_waiters.hpp"

namespace ndd::methods::backup {

boost::asio::awaitable<frame::MethodResult> remove_backup_object(frame::RouteContext& ctx, const BackupRemoval& how,
                                                                 std::int32_t node_id, std::string_view object,
                                                                 nlohmann::json agent_params) {
  auto outcome =
      co_await call_storage_and_wait(ctx, node_id, how.job_method, how.agent_method, std::move(agent_params), how.timeout);
  // Here the call itself gave no outcome; a refusal by the agent arrives as an outcome whose ok is
  // false.
  if (!outcome) co_return unexpected(std::move(outcome.error()));
  // "Not found" passes as success, which makes a repeated removal harmless. Any other refusal
  // becomes an error carrying the agent's message.
  if (!outcome->ok && !is_not_found_reply(outcome->reply))
    co_return unexpected(error::DispatcherError(error::VmError::BackupDatasetOpFailed(
        fmt::format(fmt::runtime(how.detail), object, storage_error_message(outcome->reply)))));
  NLOG_INFO(how.log_target, "{}", fmt::format(fmt::runtime(how.line), ctx.request.id.to_string(), object, node_id));
  co_return nlohmann::json{{"message", "ok"}};
}

}  // namespace ndd::methods::backup
