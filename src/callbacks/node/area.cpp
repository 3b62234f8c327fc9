#include "callbacks/node/area.hpp"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/node/handlers/config.hpp"
#include "callbacks/node/handlers/inventory.hpp"
#include "callbacks/node/handlers/software_inventory.hpp"
#include "callbacks/node/handlers/pd.hpp"
#include "callbacks/shared/orphan.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "callbacks/shared/reply_waiter.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/consume.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::node {

using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;

std::span<const NsRoute> ns_routes() {
  // One row per handler, first match wins; each family keeps its rows under its line.
  static const std::vector<NsRoute> kRoutes = {
      // Physical-disk commands (every method beginning with "pd-").
      ns_route("pd-", NsMatch::Prefix, &handlers::handle_pd_reply),
      // Node configuration ("node-config-get", "node-config-set").
      ns_route("node-config-get", NsMatch::Exact, &handlers::handle_node_config_reply),
      ns_route("node-config-set", NsMatch::Exact, &handlers::handle_node_config_reply),
      // Software inventories ("node-software-inventory", "soft-inventory").
      ns_route("node-software-inventory", NsMatch::Exact, &handlers::handle_software_inventory_reply),
      ns_route("soft-inventory", NsMatch::Exact, &handlers::handle_software_inventory_reply),
      // Node inventory ("node-inventory").
      ns_route("node-inventory", NsMatch::Exact, &handlers::handle_node_inventory_reply),
  };
  return kRoutes;
}

const NsRoute* find_ns_route(std::string_view job_method, std::span<const NsRoute> routes) {
  for (const auto& row : routes)
    if (row.matches(job_method)) return &row;
  return nullptr;
}

boost::asio::awaitable<Outcome> handle_ns_reply(const ReplyAreaContext& ctx, const amqp::MessageContext& message,
                                                road::DeliveryProgress progress, std::span<const NsRoute> routes) {
  if (!message.correlation_id) {
    NLOG_ERROR(kLogTarget, "NS_REPLY: request without correlation_id");
    co_return Outcome{};
  }
  const std::string& rpc_id = *message.correlation_id;
  auto waiters = ctx.stores.callback_waiters();
  ReplyWaiterGuard guard(waiters ? *waiters : nullptr, rpc_id);

  const auto hostname = message.header_text("hostname");
  if (!hostname) {
    NLOG_DEBUG(kLogTarget, "NS_REPLY: no hostname header, skipping");
    co_return Outcome{};
  }
  auto parsed = parse_reply(message.body);
  if (!parsed) {
    const std::string* why = parsed.error().text();
    NLOG_ERROR(kLogTarget, "NS_REPLY: bad JSON: {}", why ? *why : parsed.error().to_string());
    co_return Outcome{};
  }
  const json body = std::move(*parsed);

  // A reply is only as good as its sender: a host the cluster does not know, or one the broker
  // says published as another node's agent, changes nothing and leaves a waiting method waiting.
  auto sender = co_await check_node_by_hostname(ctx.services.postgres, *hostname, message.user_id);
  if (!sender) co_return unexpected(std::move(sender.error()));
  if (!*sender) {
    handlers::log_refused_reply(rpc_id, "-", *hostname, message.user_id, sender->refusal);
    guard.disarm();
    co_return Outcome{};
  }

  Outcome result;
  bool refused = false;
  {
    auto lock_entry = ctx.stores.rpc_locks().entry(rpc_id, co_await boost::asio::this_coro::executor);
    auto held = co_await lock_entry.acquire();
    auto job = co_await ctx.stores.jobs().get(rpc_id);
    if (!job) co_return unexpected(std::move(job.error()));
    // Everything from here on may write: the delivery is never handed back.
    progress.mark_begun();
    if (!*job) {
      if (ctx.record_orphan)
        co_await ctx.record_orphan(rpc_id, body, std::string(kMissingJobContext));
      else
        co_await record_orphan_reply(ctx.services.postgres, rpc_id, body, std::string(kMissingJobContext));
      co_return Outcome{};
    }
    const stores::JobRecord& record = **job;
    NLOG_DEBUG(kLogTarget, "NS_REPLY: method={} hostname={}", record.method, *hostname);
    NLOG_TRACE(kLogTarget, "NS_REPLY method={} body: {}", record.method, publish::masked_body(body));

    const NsRoute* route = find_ns_route(record.method, routes);
    if (!route) {
      NLOG_DEBUG(kLogTarget, "NS_REPLY: unknown method={}", record.method);
    } else {
      const NsReply reply(rpc_id, *hostname, body, record, ctx, message.user_id, *sender->node);
      result = co_await route->handler(reply);
      refused = reply.refused();
    }
  }
  // A failed handler leaves the waiter to learn that the consumer gave up.
  if (!result) co_return result;
  if (refused)
    guard.disarm();
  else
    notify_waiter(guard, body);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle_ns_reply_delivery(const ReplyAreaContext& ctx,
                                                         const nivaro_rabbitmq::Delivery& delivery,
                                                         road::DeliveryProgress progress,
                                                         std::span<const NsRoute> routes) {
  const auto message = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await handle_ns_reply(ctx, message, std::move(progress), routes);
}

}  // namespace ndd::callbacks::node
