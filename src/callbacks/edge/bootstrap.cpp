#include "callbacks/edge/bootstrap.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "db/entities/edge/rules.hpp"
#include "domain/edge/identity.hpp"
#include "frame/agent_call.hpp"
#include "frame/agent_port.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/types.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::edge {

using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::edge::handlers::bootstrap";

// A version counts only as a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> version_at(const json& body, std::string_view member) {
  const json* v = json_at(body, {"params", member});
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

boost::asio::awaitable<Outcome> handle_edge_bootstrap(const ReplyAreaContext& ctx, const std::string& id,
                                                      const std::string& reply_to, const json& body,
                                                      const std::optional<std::string>& user_id) {
  const json* m = json_at(body, {"method"});
  const std::string method = m && m->is_string() ? m->get<std::string>() : std::string();
  NLOG_TRACE(kLogTarget, "EDGE_BOOTSTRAP method={} body: {}", method, publish::masked_body(body));
  if (method != "bootstrap") {
    NLOG_DEBUG(kLogTarget, "Bad method on bootstrap queue: {}", method);
    co_return Outcome{};
  }
  const json* named = json_at(body, {"params", "edge_id"});
  if (named == nullptr || !named->is_string() || !domain::edge::is_edge_id(named->get_ref<const std::string&>())) {
    NLOG_DEBUG(kLogTarget, "BAD edge_id value");
    co_return Outcome{};
  }
  const std::string edge_id = named->get<std::string>();
  // An edge asks only for itself: another edge's versions and deployment are not its to report.
  if (auto mismatch = co_await domain::edge::edge_sender_refusal(ctx.broker_accounts.get(), user_id, edge_id)) {
    NLOG_WARN(kLogTarget, "EDGE_BOOTSTRAP: request refused edge_id={} user_id={}: {}", edge_id,
              user_id.value_or("-"), *mismatch);
    co_return Outcome{};
  }
  const auto base = version_at(body, "base_version");
  const auto ctrl = version_at(body, "ctrl_version");

  db::PgPool pool = ctx.postgres;
  if (!pool.is_open()) co_return unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));

  const bool versions = base && ctrl;
  if (versions) {
    NLOG_DEBUG(kLogTarget, "Updating mv info (base: {}; ctrl: {}) of edge_id=={}", *base, *ctrl, edge_id);
    auto updated = co_await pool.tx(
        [&](db::Tx& tx) { return db::entities::edge::set_edge_versions(tx, edge_id, *base, *ctrl); });
    if (!updated) NLOG_ERROR(kLogTarget, "Failed to update edge version: {}", updated.error().text());
  } else {
    NLOG_DEBUG(kLogTarget, "Bootstrap without mv");
  }

  auto rules = co_await db::entities::edge::build_edge_rules_config(pool, edge_id);
  if (!rules) {
    NLOG_ERROR(kLogTarget, "unable to fetch rules for edge_id={}: {}", edge_id, rules.error().text());
    co_return Outcome{};
  }
  if (!*rules) {
    NLOG_ERROR(kLogTarget, "unable to fetch rules for edge_id={}", edge_id);
    co_return Outcome{};
  }

  const json reply{{"id", id},
                   {"jsonrpc", "2.0"},
                   {"params", {{"data", {{"incarnation", (*rules)->incarnation},
                                         {"nat", std::move((*rules)->nat)},
                                         {"fw", std::move((*rules)->fw)}}}}}};
  std::string text;
  try {
    text = reply.dump();
  } catch (const json::exception& e) {
    co_return unexpected(DispatcherError::SerializationError(e.what()));
  }
  nivaro_rabbitmq::Properties properties;
  properties.content_type = "application/json";
  properties.correlation_id = id;
  properties.delivery_mode = 2;
  frame::AgentCommand command{
      .pool = frame::AgentPool::Edge,
      // To the edge's own queue, bound under its id, whatever reply_to the request names: no
      // requester can have another edge's rules sent where it reads.
      .message = {.exchange = "bootstrap", .routing_key = edge_id, .properties = std::move(properties),
                  .body = std::move(text)},
      .texts = {.no_channel = "Failed to get Edge channel: {}", .not_published = "Failed to publish Edge bootstrap reply: {1}"},
  };
  auto sent = co_await ctx.agents.send(std::nullopt, std::nullopt, std::move(command), ctx.request_deadline);
  if (!sent) co_return unexpected(std::move(sent.error()));

  // Deployed means the edge has its rules: only a reply that went out counts.
  if (versions) {
    auto stamped = co_await pool.tx(
        [&](db::Tx& tx) { return db::entities::edge::set_edge_deploy_ts(tx, edge_id, true); });
    if (!stamped) NLOG_ERROR(kLogTarget, "Failed to update edge deploy_ts: {}", stamped.error().text());
  }
  NLOG_DEBUG(kLogTarget, "EDGE_BOOTSTRAP: published reply reply_to={}", reply_to);
  co_return Outcome{};
}

}  // namespace

boost::asio::awaitable<Outcome> handle_edge_bootstrap_event(const ReplyAreaContext& ctx,
                                                            const amqp::MessageContext& message) {
  if (!message.reply_to) {
    NLOG_ERROR(kLogTarget, "Bootstrap message without reply_to");
    co_return Outcome{};
  }
  NLOG_DEBUG(kLogTarget, "{{Edge_bootstrap_event_callback}} [x] reply_to: {}; Received body len: {}", *message.reply_to,
             message.body.size());
  auto body = parse_reply(message.body);
  if (!body) {
    NLOG_DEBUG(kLogTarget, "Bad JSON");
    co_return Outcome{};
  }
  const json* id = json_at(*body, {"id"});
  if (id == nullptr || !id->is_string()) {
    NLOG_DEBUG(kLogTarget, "No JSON RPC ID");
    co_return Outcome{};
  }
  co_return co_await handle_edge_bootstrap(ctx, id->get<std::string>(), *message.reply_to, *body, message.user_id);
}

}  // namespace ndd::callbacks::edge
