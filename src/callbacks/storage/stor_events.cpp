/*
 * Turns a storage node's start notification into a database change and a recovery request. Control
 * runs straight down: the headers are logged, an incomplete start leaves, the sender is checked
 * against the node it names, and the pool's current node is written. A refused sender returns
 * before the recovery request, while a database error is logged and still reaches it.
 */
#include "callbacks/storage/stor_events.hpp"

#include <optional>
#include <string>

#include "amqp/message_context.hpp"
#include "callbacks/shared/node_identity.hpp"
#include "callbacks/storage/area.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/tx.hpp"
#include "road/recovery_pass.hpp"
#include "nivaro_observability/log.hpp"
#include "callbacks/shared/context.hpp"
#include "road/recovery_pass.hpp"

namespace ndd::callbacks::storage {

boost::asio::awaitable<void> handle_stor_event(const ReplyAreaContext& ctx,
                                               const amqp::MessageContext& message) {
  const auto action = message.header_text("action");
  const auto node = message.header_i32("nodeId");
  const auto pool = message.header_text("pool");
  // Serves the log line alone: a stop leaves by the same return as an absent or unknown action.
  const bool stop = action && *action == "stop";
  NLOG_INFO(kLogTarget, "STOR_EVENT: action={} pool={} nodeId={}{}", action.value_or("-"), pool.value_or("-"),
            node ? std::to_string(*node) : std::string("-"),
            stop ? " — current_node не меняется, владельца принесёт реконсиляция" : "");
  if (!action || *action != "start") co_return;
  // A start that does not say which node serves which pool would make every unnamed pool node 0's.
  if (!node || !pool) {
    NLOG_WARN(kLogTarget, "STOR_EVENT: start without {}, nothing changed", !node ? "nodeId" : "pool");
    co_return;
  }
  db::PgPool main = ctx.postgres;
  if (main.is_open()) {
    auto sender = co_await check_node_by_id(main, *node, message.user_id);
    // The outer result says whether the check could run, the inner one its verdict. Without the
    // outer test first, a database error would be read as a verdict.
    if (sender && !*sender) {
      NLOG_WARN(kLogTarget, "STOR_EVENT: start refused nodeId={} user_id={}: {}", *node,
                message.user_id.value_or("-"), sender->refusal);
      co_return;
    }
    if (!sender) {
      const std::string* text = sender.error().text();
      NLOG_ERROR(kLogTarget, "DB error: {}", text ? *text : sender.error().to_string());
    } else {
      auto changed = co_await main.with_connection([&](db::Tx& tx) {
        return db::entities::storage::set_pool_current_node_by_name_or_guid(tx, *pool, *node);
      });
      if (!changed) NLOG_ERROR(kLogTarget, "DB error: {}", changed.error().text());
    }
  }
  // A start with a closed database pool gets here too, having skipped both the check and the
  // update.
  if (ctx.recovery) co_await ctx.recovery->request_recovery_pass("stor_start");
}

}  // namespace ndd::callbacks::storage
